/*
 * Starts, ends and waits for real processes and watches them from outside, through marker files,
 * exit codes and elapsed time. Programs are run from temporary folders or /bin, so no installed
 * service is needed. Timing limits are loose in the direction where a slow machine could matter.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

// Polls up to 300 times, 10 ms apart, so about 3 s. The last check decides the result, so a file
// that appears during the final sleep still counts.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 300 && ::access(path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::access(path.c_str(), F_OK) == 0;
}

TEST(ProcessesTest, StartsAProgramWithArgumentsWithoutWaiting) {
  ::unsetenv("INVOCATION_ID");  // not under a service manager: a plain detached start
  testing::TempDir dir;
  // The program cannot end before the test lets it: the start must come back first.
  const std::string script =
      "while [ ! -e " + dir.File("go") + " ]; do sleep 0.01; done; touch " + dir.File("done");
  const Status started = StartProgramOutsideService("/bin/sh", {"-c", script});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  testing::WriteFile(dir.File("go"), "");
  EXPECT_TRUE(WaitForFile(dir.File("done")));

  // Though the start does not wait for the program's end, a failure to run it at all must still
  // reach the caller, with the system's own message.
  const Status missing = StartProgramOutsideService(dir.File("no-such-program"), {"--apply"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "No such file or directory");
}

TEST(ProcessesTest, EndsEveryProcessOfAProgramName) {
  testing::TempDir dir;
  const std::string program = dir.File("brenvault-endme");
  // A copy of sleep under a name of its own keeps the kill by name away from other processes on
  // the machine.
  std::filesystem::copy_file("/bin/sleep", program);
  testing::BackgroundProcess first({program, "600"});
  testing::BackgroundProcess second({program, "600"});
  // Gives both children time to become the copied program; before that they could still carry the
  // name of the process that started them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto ended = EndProcessesNamed("brenvault-endme");
  ASSERT_TRUE(ended.ok()) << ended.error().Text();
  EXPECT_EQ(*ended, 2);
  // Death by signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  EXPECT_EQ(second.Wait(), 128 + SIGKILL);
  // Finding nobody is a success with count 0; the -1 keeps an error from looking the same.
  EXPECT_EQ(EndProcessesNamed("brenvault-endme").value_or(-1), 0);
}

TEST(ProcessesTest, WaitsUntilAnotherProcessHasEnded) {
  testing::BackgroundProcess sleeper({"/bin/sleep", "0.3"});
  const auto begin = std::chrono::steady_clock::now();
  WaitForProcessEnd(sleeper.pid());
  // The sleeper was started before the clock was read, so part of its 300 ms may already be over;
  // 250 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
  // The exit code can still be collected, so waiting for the end must not have reaped the child.
  EXPECT_EQ(sleeper.Wait(), 0);
  WaitForProcessEnd(0);  // none: at once
}

}  // namespace
}  // namespace brenvault::platform
