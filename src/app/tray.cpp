#include "app/tray.h"

#include <utility>

#include "platform/service_host.h"

namespace brenvault::app {

Tray::Tray(TrayCallbacks callbacks, ServiceStatusChecker* checker, const Logger& logger,
           std::chrono::milliseconds status_interval, std::shared_ptr<Scheduler> scheduler)
    : callbacks_(std::move(callbacks)),
      checker_(checker),
      logger_(logger.With({{"component", "Systray"}})),
      status_interval_(status_interval),
      scheduler_(std::move(scheduler)) {}

Tray::~Tray() {
  Quit();
  // After a bounded quit that gave up, the loop and the status check are waited for here.
  if (click_loop_.joinable()) click_loop_.join();
  status_refresh_.Reset();
}

std::string Tray::StatusLabel(bool alive) { return alive ? "✅ Running" : "🔴 Not Responding"; }

std::vector<desktop::TrayMenuEntry> Tray::Menu() {
  std::vector<desktop::TrayMenuEntry> menu;
  menu.push_back({"Show Brenvault", "Show the main window", true, [this] { Clicked(Click::kShow); }});
  menu.push_back({"Sync Now", "Trigger manual sync", true, [this] { Clicked(Click::kSyncNow); }});
  menu.push_back({"", "", false, {}});
  menu.push_back({"Service: Checking...", platform::ServiceStatusDescription(), false, {}});
  menu.push_back({"", "", false, {}});
  menu.push_back({"Quit", "Exit the application", true, [this] { Clicked(Click::kQuit); }});
  return menu;
}

Status Tray::OnReady(const TrayIconFactory& make_icon) {
  logger_.Info("Systray ready, setting up menu");
  auto icon = make_icon(Menu());
  if (!icon) return icon.error();
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return Ok();
    icon_ = std::move(*icon);
    loops_running_ = 1;
    // Made under the lock, so a quit on another thread either comes first or sees it.
    status_refresh_ = scheduler_->Every({}, status_interval_, [this] { UpdateServiceStatus(); });
  }
  click_loop_ = std::thread([this] {
    ClickLoop();
    LoopEnded();
  });
  return Ok();
}

// The facility's thread only queues the click: a callback may take as long as the control
// channel's time-out, and the menu must stay responsive meanwhile.
void Tray::Clicked(Click click) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return;
  clicks_.push_back(click);
  wake_.notify_all();
}

void Tray::ClickLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !clicks_.empty(); });
    if (stopping_) return;
    const Click click = clicks_.front();
    clicks_.pop_front();
    lock.unlock();
    switch (click) {
      case Click::kQuit:
        logger_.Info("Tray: Quit clicked");
        if (callbacks_.on_quit) callbacks_.on_quit();
        break;
      case Click::kSyncNow:
        logger_.Info("Tray: Sync Now clicked");
        if (callbacks_.on_sync_now) callbacks_.on_sync_now();
        break;
      case Click::kShow:
        logger_.Info("Tray: Show clicked");
        if (callbacks_.on_show) callbacks_.on_show();
        break;
    }
    lock.lock();
  }
}

void Tray::UpdateServiceStatus() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++checks_running_;
  }
  const bool alive = checker_ != nullptr && checker_->IsAlive();
  const std::lock_guard lock(mutex_);
  --checks_running_;
  loop_ended_.notify_all();
  if (icon_ && !stopping_) icon_->SetLabel(kStatusEntry, "Service: " + StatusLabel(alive));
}

void Tray::LoopEnded() {
  const std::lock_guard lock(mutex_);
  --loops_running_;
  loop_ended_.notify_all();
}

bool Tray::Quit(std::chrono::milliseconds wait) {
  std::unique_ptr<desktop::TrayIcon> icon;
  {
    const std::lock_guard lock(mutex_);
    if (exited_) return true;
    exited_ = true;
    stopping_ = true;
    wake_.notify_all();
    icon = std::move(icon_);
    status_refresh_.Stop();
  }
  // The icon goes first: a loop still waiting on the service must not keep it on screen.
  if (icon) icon->Remove();
  icon.reset();
  logger_.Info("Systray exiting");
  std::unique_lock lock(mutex_);
  // A quit callback that ends the tray from its own click loop cannot wait for that loop.
  const bool from_click_loop = click_loop_.joinable() && click_loop_.get_id() == std::this_thread::get_id();
  const int others = from_click_loop ? 1 : 0;
  const auto ended = [this, others] { return loops_running_ <= others && checks_running_ == 0; };
  const bool all_ended = wait == std::chrono::milliseconds::max() ? (loop_ended_.wait(lock, ended), true)
                                                                  : loop_ended_.wait_for(lock, wait, ended);
  lock.unlock();
  if (!all_ended) return false;
  if (from_click_loop) click_loop_.detach();
  if (click_loop_.joinable()) click_loop_.join();
  status_refresh_.Reset();
  return true;
}

}  // namespace brenvault::app
