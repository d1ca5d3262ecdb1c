// Starts the real brenvault-service with a temporary data folder and stops it the way a person
// or the service manager would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace brenvault {
namespace {

using namespace std::chrono;

// Runs the service binary as a child process, once as a console program and once with a notify
// socket, and checks how it ends after a signal. Both tests take the same path: StartService
// launches it on a fresh data folder, the test waits for a log line or a datagram showing that it
// is up, then sends the signal, and WaitForExit reaps the child. The log is counted after that,
// when the process can write no more. ServiceLog joins the files whose names begin with "service-"
// and gives an empty string while the folder does not exist yet, so it can be polled from the
// start.
std::string ServiceLog(const testing::TempDir& dir) {
  std::string all;
  const auto logs = std::filesystem::path(dir.path()) / "brenvault-connector" / "logs";
  if (!std::filesystem::exists(logs)) return all;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("service-"))
      all += testing::ReadFileOrEmpty(entry.path());
  }
  return all;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

pid_t StartService(const testing::TempDir& data, const std::string& notify_socket) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The environment is changed after the fork, so it reaches the service but not the test
    // process.
    setenv("PROGRAMDATA", data.path().c_str(), 1);
    if (notify_socket.empty()) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
    }
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    execl(BRENVAULT_SERVICE_BINARY, BRENVAULT_SERVICE_BINARY, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child at once, so it never returns into the
    // test code as a second copy of the test run; WaitForExit then yields 127.
    _exit(127);
  }
  return pid;
}

bool WaitForLog(const testing::TempDir& dir, const std::string& text, seconds limit = seconds(20)) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (ServiceLog(dir).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives 128 plus its number, so death by SIGINT (2) gives 130 and
  // cannot pass for a clean 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServiceProcessTest, ConsoleRunStopsOnceOnCtrlC) {
  testing::TempDir data;
  const pid_t pid = StartService(data, "");
  ASSERT_TRUE(WaitForLog(data, "[DEBUG] Press Ctrl+C to stop...")) << ServiceLog(data);
  kill(pid, SIGINT);
  EXPECT_EQ(WaitForExit(pid), 0);

  const std::string log = ServiceLog(data);
  EXPECT_EQ(Occurrences(log, "[DEBUG] Shutdown signal received, stopping..."), 1u);
  EXPECT_EQ(Occurrences(log, "[SHUTDOWN] Stopping service..."), 1u);
  EXPECT_EQ(Occurrences(log, "[SHUTDOWN] Service stopped."), 1u);
  EXPECT_LT(log.find("[START] Brenvault Sync Service starting..."),
            log.find("[INIT] Creating ConfigStore..."));
  EXPECT_TRUE(std::filesystem::exists(data.File("brenvault-connector/config.json")));
}

class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the copied path stays null-terminated.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { close(fd_); }
  // Messages until one contains `text`; empty when none came in time.
  std::string WaitFor(const std::string& text) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return "";
      const std::string message(buffer, static_cast<size_t>(got));
      if (message.find(text) != std::string::npos) return message;
    }
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceProcessTest, UnderTheServiceManagerReportsReadyAndStopsOnSigterm) {
  testing::TempDir data;
  // The socket must be bound before the service starts, or its first message would have nowhere to
  // go.
  NotifySocket notify(data.File("notify.sock"));
  const pid_t pid = StartService(data, notify.path());
  EXPECT_NE(notify.WaitFor("READY=1"), "");
  kill(pid, SIGTERM);
  // WaitFor consumes what it reads, so these calls also check the order: STOPPING=1 must come in a
  // later datagram than READY=1, and EXIT_STATUS=0 in a later one still.
  EXPECT_NE(notify.WaitFor("STOPPING=1"), "");
  EXPECT_NE(notify.WaitFor("EXIT_STATUS=0"), "");
  EXPECT_EQ(WaitForExit(pid), 0);

  const std::string log = ServiceLog(data);
  EXPECT_EQ(Occurrences(log, "[SCM] Running as systemd service"), 1u);
  EXPECT_EQ(Occurrences(log, "[SCM] Service reported Running to SCM"), 1u);
  EXPECT_EQ(Occurrences(log, "[SCM] Stop/Shutdown requested"), 1u);
  EXPECT_EQ(Occurrences(log, "[SHUTDOWN] Service stopped."), 1u);
}

}  // namespace
}  // namespace brenvault
