#include "platform/session_launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brenvault::platform {
namespace {

// A desktop program started by a root service would run as root on someone's display.
TEST(SessionLauncherTest, TheDirectFallbackNeverStartsTheAppAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto launcher = MakeSessionLauncher();
  auto launched = launcher->LaunchDirect("/bin/true");
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().Text(), "direct launch failed: the app is never started as root");
}

TEST(SessionLauncherTest, TheProcessListReadsWhenTheAppIsNotRunning) {
  auto launcher = MakeSessionLauncher();
  auto running = launcher->IsAppRunning();
  ASSERT_TRUE(running.ok()) << running.error().Text();
  EXPECT_FALSE(*running);
}

}  // namespace
}  // namespace brenvault::platform
