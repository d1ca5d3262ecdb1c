// Running the project's programs from tests and tools: to completion, or in the background until stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brenvault::tools {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs to completion with extra environment variables; output is captured.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

// A program in the background; stopped with SIGTERM (then SIGKILL) when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The first line the program prints on standard output, or "" when none comes in time.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends a signal and waits for the exit code.
  int Stop(int signal_number);
  // Waits for the program to end by itself (up to ten seconds, then it is killed).
  int Wait() { return Stop(0); }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// The port from a "... listening on HOST:PORT" line; 0 when there is none.
int PortFromListeningLine(const std::string& line);

}  // namespace brenvault::tools
