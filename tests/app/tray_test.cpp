// The tray's behaviour on a fake icon: its menu, the status entry following the service, clicks
// handed to the callbacks off the facility's thread, and a quit that ends both loops and the icon.
#include "app/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace brenvault::app {
namespace {

using namespace std::chrono_literals;

struct FakeIconState {
  std::mutex mutex;
  std::vector<desktop::TrayMenuEntry> menu;
  std::vector<std::string> labels;  // every status label set, in order
  bool removed = false;
};

class FakeIcon final : public desktop::TrayIcon {
 public:
  explicit FakeIcon(std::shared_ptr<FakeIconState> state) : state_(std::move(state)) {}
  void SetLabel(std::size_t entry, const std::string& label) override {
    const std::lock_guard lock(state_->mutex);
    if (entry == kStatusEntry) state_->labels.push_back(label);
  }
  void Remove() override {
    const std::lock_guard lock(state_->mutex);
    state_->removed = true;
  }

 private:
  std::shared_ptr<FakeIconState> state_;
};

class FakeChecker final : public ServiceStatusChecker {
 public:
  bool IsAlive() override { return alive.load(); }
  std::atomic<bool> alive = false;
};

TrayIconFactory FactoryFor(const std::shared_ptr<FakeIconState>& state) {
  return [state](std::vector<desktop::TrayMenuEntry> menu) -> Result<std::unique_ptr<desktop::TrayIcon>> {
    state->menu = std::move(menu);
    return std::unique_ptr<desktop::TrayIcon>(std::make_unique<FakeIcon>(state));
  };
}

template <typename Predicate>
bool WaitFor(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

std::string LastLabel(FakeIconState& state) {
  const std::lock_guard lock(state.mutex);
  return state.labels.empty() ? "" : state.labels.back();
}

TEST(TrayTest, MenuFollowsTheServiceAndHandsClicksToTheCallbacks) {
  auto icon = std::make_shared<FakeIconState>();
  FakeChecker checker;
  const auto time = std::make_shared<ManualScheduler>();
  std::atomic<int> shows = 0, syncs = 0, quits = 0;
  Tray tray({[&] { ++shows; }, [&] { ++syncs; }, [&] { ++quits; }}, &checker, DefaultLogger(), 5s, time);
  ASSERT_TRUE(tray.OnReady(FactoryFor(icon)));

  std::vector<std::string> labels;
  for (const auto& entry : icon->menu) labels.push_back(entry.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Show Brenvault", "Sync Now", "", "Service: Checking...", "", "Quit"}));
  EXPECT_FALSE(icon->menu[kStatusEntry].enabled);
#ifdef _WIN32
  EXPECT_EQ(icon->menu[kStatusEntry].tooltip, "Windows service status");
#else
  EXPECT_EQ(icon->menu[kStatusEntry].tooltip, "systemd service status");
#endif

  // The status is checked at once, then every five seconds.
  time->AdvanceBy(0s);
  EXPECT_EQ(LastLabel(*icon), "Service: 🔴 Not Responding");
  checker.alive = true;
  time->AdvanceBy(4999ms);
  EXPECT_EQ(LastLabel(*icon), "Service: 🔴 Not Responding");
  time->AdvanceBy(1ms);
  EXPECT_EQ(LastLabel(*icon), "Service: ✅ Running");

  icon->menu[0].on_click();
  icon->menu[1].on_click();
  icon->menu[1].on_click();
  icon->menu[5].on_click();
  EXPECT_TRUE(WaitFor([&] { return shows == 1 && syncs == 2 && quits == 1; }));

  tray.Quit();
  EXPECT_TRUE(icon->removed);
  EXPECT_EQ(time->Pending(), 0u) << "the status refresh ended";
  const std::size_t labels_at_quit = icon->labels.size();
  time->AdvanceBy(1h);
  EXPECT_EQ(icon->labels.size(), labels_at_quit);
  icon->menu[0].on_click();
  EXPECT_EQ(shows, 1) << "clicks after quit are ignored";
  tray.Quit();  // a second quit does nothing
}

// A slow callback (a sync request waiting on an unanswered channel) runs on the tray's task runner, so the
// facility's thread that delivered the click returns at once.
TEST(TrayTest, ASlowCallbackDoesNotHoldTheFacilitysThread) {
  auto icon = std::make_shared<FakeIconState>();
  std::atomic<bool> release = false;
  std::atomic<int> syncs = 0;
  Tray tray({{},
             [&] {
               while (!release) std::this_thread::sleep_for(5ms);
               ++syncs;
             },
             {}},
            nullptr, DefaultLogger());
  ASSERT_TRUE(tray.OnReady(FactoryFor(icon)));
  // The facility's thread: its clicks return while the first sync callback is still held.
  std::atomic<bool> clicked = false;
  std::thread facility([&] {
    icon->menu[1].on_click();
    icon->menu[1].on_click();
    icon->menu[0].on_click();  // no show callback: ignored without harm
    clicked = true;
  });
  EXPECT_TRUE(WaitFor([&] { return clicked.load(); }));
  EXPECT_EQ(syncs, 0);
  release = true;
  facility.join();
  EXPECT_TRUE(WaitFor([&] { return syncs == 2; }));
  EXPECT_TRUE(WaitFor([&] { return LastLabel(*icon) == "Service: 🔴 Not Responding"; }))
      << "no checker: not responding";
}

// A status check waiting on a service that does not answer must not keep the icon on screen, nor the
// app from leaving.
TEST(TrayTest, QuitRemovesTheIconAtOnceWhileAStatusCheckHangs) {
  struct HangingChecker final : ServiceStatusChecker {
    bool IsAlive() override {
      entered = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return false;
    }
    std::atomic<bool> entered = false;
    std::atomic<bool> release = false;
  } checker;
  auto icon = std::make_shared<FakeIconState>();
  {
    Tray tray({}, &checker, DefaultLogger());
    ASSERT_TRUE(tray.OnReady(FactoryFor(icon)));
    ASSERT_TRUE(WaitFor([&] { return checker.entered.load(); }));
    EXPECT_FALSE(tray.Quit(50ms)) << "the status loop cannot have ended";
    EXPECT_TRUE(icon->removed);
    checker.release = true;
  }  // the loops are waited for here
  EXPECT_TRUE(icon->labels.empty()) << "a label was set after the icon went";
}

TEST(TrayTest, ADesktopWithoutATrayIsReportedAndQuitStillWorks) {
  Tray tray({}, nullptr, DefaultLogger());
  const Status ready =
      tray.OnReady([](std::vector<desktop::TrayMenuEntry>) -> Result<std::unique_ptr<desktop::TrayIcon>> {
        return Error("no tray here");
      });
  EXPECT_FALSE(ready);
  tray.Quit();
}

}  // namespace
}  // namespace brenvault::app
