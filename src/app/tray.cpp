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
  // After a bounded quit that gave up, the status check is waited for here, and the click in
  // progress by the runner's own end.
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
    // Made under the lock, so a quit on another thread either comes first or sees it.
    status_refresh_ = scheduler_->Every({}, status_interval_, [this] { UpdateServiceStatus(); });
  }
  return Ok();
}

// The facility's thread only hands the click on: a callback may take as long as the control
// channel's time-out, and the menu must stay responsive meanwhile. Clicks run one by one, in order.
void Tray::Clicked(Click click) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  clicks_.Post([this, click] {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    Handle(click);
  });
}

void Tray::Handle(Click click) {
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
  check_ended_.notify_all();
  if (icon_ && !stopping_) icon_->SetLabel(kStatusEntry, "Service: " + StatusLabel(alive));
}

bool Tray::Quit(std::chrono::milliseconds wait) {
  std::unique_ptr<desktop::TrayIcon> icon;
  {
    const std::lock_guard lock(mutex_);
    if (exited_) return true;
    exited_ = true;
    stopping_ = true;
    icon = std::move(icon_);
    status_refresh_.Stop();
  }
  // The icon goes first: a click or a check still waiting on the service must not keep it on screen.
  if (icon) icon->Remove();
  icon.reset();
  logger_.Info("Systray exiting");
  const bool forever = wait == std::chrono::milliseconds::max();
  const auto deadline =
      forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + wait;
  // A quit callback that ends the tray from its own click is not waited for.
  if (!clicks_.Finish(wait)) return false;
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return checks_running_ == 0; };
  if (forever) {
    check_ended_.wait(lock, ended);
  } else if (!check_ended_.wait_until(lock, deadline, ended)) {
    return false;
  }
  lock.unlock();
  status_refresh_.Reset();
  return true;
}

}  // namespace brenvault::app
