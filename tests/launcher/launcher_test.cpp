/*
 * Runs a UserSessionLauncher against a fake platform, a capturing log and a manual clock, and
 * judges it by the start counters, the logged lines and the returned status. Flags on the fake
 * choose which step of a launch fails: resolving the path, the start in the user's session, or the
 * direct start used as fallback. The manual clock drives the cooldown, while delays and the
 * session time limit run in real time.
 */
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/scheduler.h"
#include "support/capturing_sink.h"

namespace brenvault {
namespace {

using namespace std::chrono;

struct FakeSessionLauncher final : platform::SessionLauncher {
  Result<std::string> ResolveAppPath() override {
    if (!app_found) return Error("brenvault-app not found");
    return std::string("/opt/brenvault/brenvault-app");
  }
  Result<platform::LaunchedApp> LaunchInUserSession(const std::string&, const SessionFound& found) override {
    ++session_starts;
    // Sleeps after counting, so a start that the launcher gives up on still shows in
    // session_starts.
    if (session_delay.count() > 0) std::this_thread::sleep_for(session_delay);
    if (!session_ok) return Error("no active console session found");
    found("2");
    return platform::LaunchedApp{4321, "2", ""};
  }
  Result<platform::LaunchedApp> LaunchDirect(const std::string&) override {
    ++direct_starts;
    if (!direct_ok) return Error("exec failed").Wrap("direct launch failed");
    return platform::LaunchedApp{4322, "", ""};
  }
  Result<bool> IsAppRunning() override { return running; }

  bool app_found = true, session_ok = true, direct_ok = true, running = false;
  milliseconds session_delay{0};
  // Atomic because a start can run on a thread other than the test's, as when one is abandoned or
  // two callers overlap.
  std::atomic<int> session_starts = 0, direct_starts = 0;
};

class LauncherTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSessionLauncher> platform_ = std::make_shared<FakeSessionLauncher>();
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  Logger logger_ = testing::CapturingLogger(log_);
  ManualScheduler clock_{SystemTime(seconds(1800000000))};

  // The launcher shares platform_ with the fixture, so a test can change the flags between
  // launches.
  UserSessionLauncher Make(milliseconds limit = seconds(10)) {
    return UserSessionLauncher(platform_, LauncherTiming{hours(10), limit, clock_.AsClock()});
  }
};

TEST_F(LauncherTest, ASuccessfulLaunchStartsATenHourCooldown) {
  UserSessionLauncher launcher = Make();
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  // Five minutes is inside the ten-hour window, so the second call reports success without a
  // start. The later ten hours bring the clock to 10 h 5 min after the first launch, and the third
  // call starts the app again.
  clock_.AdvanceBy(minutes(5));
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  EXPECT_EQ(platform_->session_starts, 1);
  EXPECT_EQ(log_->Count("[LAUNCHER] Skipping app launch (cooldown active)"), 1u);
  clock_.AdvanceBy(hours(10));
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  EXPECT_EQ(platform_->session_starts, 2);
}

TEST_F(LauncherTest, AFailedSessionStartFallsBackToADirectStart) {
  platform_->session_ok = false;
  // A running app does not stop the launch: the start still goes ahead and only the log line
  // differs.
  platform_->running = true;
  UserSessionLauncher launcher = Make();
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  EXPECT_EQ(platform_->direct_starts, 1);
  EXPECT_EQ(log_->Count("[LAUNCHER] App already running; triggering activation flow"), 1u);
  EXPECT_EQ(log_->Count("trying direct exec fallback\",\"error\":\"no active console session found\""), 1u);
}

TEST_F(LauncherTest, ASlowSessionStartTimesOut) {
  platform_->session_delay = milliseconds(300);
  UserSessionLauncher launcher = Make(milliseconds(50));
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  EXPECT_EQ(platform_->direct_starts, 1);
  // The limit is printed in whole seconds, so 50 ms reads as 0s.
  EXPECT_EQ(log_->Count("WTS launch timed out after 0s"), 1u);
  std::this_thread::sleep_for(milliseconds(400));  // let the abandoned start finish before the fake goes
}

TEST_F(LauncherTest, FailuresLeaveNoCooldown) {
  platform_->app_found = false;
  UserSessionLauncher launcher = Make();
  // The path is resolved before any start is tried, so this failure adds nothing to direct_starts.
  // The final count of 2 is one refused and one successful direct start.
  EXPECT_EQ(launcher.LaunchApp(logger_).error().Text(),
            "failed to resolve app path: brenvault-app not found");
  platform_->app_found = true;
  platform_->session_ok = false;
  platform_->direct_ok = false;
  EXPECT_EQ(launcher.LaunchApp(logger_).error().Text(), "direct launch failed: exec failed");
  EXPECT_EQ(
      log_->Count("[LAUNCHER] The app could not be started\",\"error\":\"direct launch failed: exec failed"),
      1u)
      << "the last refusal is logged";
  platform_->direct_ok = true;
  // The clock has not moved since the failures, so a start here proves that neither of them opened
  // a cooldown.
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  EXPECT_EQ(platform_->direct_starts, 2);
}

TEST_F(LauncherTest, ConcurrentCallersLaunchOnce) {
  platform_->session_delay = milliseconds(200);
  UserSessionLauncher launcher = Make();
  std::thread first([&] { (void)launcher.LaunchApp(logger_); });
  // Puts the second call about 50 ms into the first caller's 200 ms start, while it is still in
  // flight. The second caller gets ok without a start of its own.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(launcher.LaunchApp(logger_).ok());
  first.join();
  EXPECT_EQ(platform_->session_starts, 1);
  EXPECT_EQ(log_->Count("[LAUNCHER] Launch already in progress, skipping duplicate request"), 1u);
}

}  // namespace
}  // namespace brenvault
