// The app started through a user's service manager: systemd-run, run as the user, asks the manager on
// the user's bus for a transient unit. A stand-in manager serves a private bus here.
#include "platform/linux/user_manager.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

TEST(UserManagerTest, SystemdRunAsTheUserStartsTheAppAsATransientUnit) {
  if (::access("/usr/bin/systemd-run", X_OK) != 0) GTEST_SKIP() << "no systemd-run";
  testing::TempDir runtime;
  testing::BackgroundProcess bus({"/usr/bin/dbus-daemon", "--session",
                                  "--address=unix:path=" + runtime.File("bus"), "--nofork",
                                  "--print-address"});
  ASSERT_NE(bus.ReadLine().find("unix:path="), std::string::npos);
  testing::BackgroundProcess manager(
      {FAKE_SYSTEMD_BINARY, "--unit", "none.service", "--calls", runtime.File("calls"), "--no-autostart"},
      {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + runtime.File("bus")}});
  ASSERT_EQ(manager.ReadLine(), "ready");
  const std::string app = runtime.File("app");
  testing::WriteFile(app, "#!/bin/sh\ntouch " + runtime.File("started") + "\n");
  ::chmod(app.c_str(), 0755);

  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  SpawnAs as{::getuid(), ::getgid(), me->pw_name, {}, runtime.path()};
  as.environment = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.path(),
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.File("bus"), "DISPLAY=:7"};
  UserManagerStart start;
  start.unit = "brenvault-app-test.service";
  start.pass_through = {"DISPLAY=:7"};
  const Status started = StartInUserManager(app, as, start);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_EQ(testing::ReadFileOrEmpty(runtime.File("calls")),
            "StartTransientUnit brenvault-app-test.service " + app + "\n");
  for (int i = 0; i < 200 && ::access(runtime.File("started").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::access(runtime.File("started").c_str(), F_OK), 0) << "the manager ran the app";

  // No manager on the bus: systemd-run fails, and so does the start.
  manager.Stop(SIGTERM);
  EXPECT_FALSE(StartInUserManager(app, as, start).ok());
}

}  // namespace
}  // namespace brenvault::platform
