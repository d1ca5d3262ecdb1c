#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace brenvault::platform {
namespace {

// Everything the child needs, made before fork: between fork and exec a multithreaded process may
// only make async-signal-safe calls (no allocation, no name-service lookups, no environment edits).
struct PreparedSpawn {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  std::vector<gid_t> groups;
  const SpawnAs* as = nullptr;
};

Result<PreparedSpawn> Prepare(const std::string& path, const std::vector<std::string>& args,
                              const SpawnAs* as) {
  PreparedSpawn prepared;
  prepared.path = path;
  prepared.args = args;
  prepared.argv = {prepared.path.data()};
  for (std::string& arg : prepared.args) prepared.argv.push_back(arg.data());
  prepared.argv.push_back(nullptr);
  prepared.as = as;
  if (as == nullptr) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      prepared.environment.emplace_back(*entry);
    }
  } else {
    prepared.environment = as->environment;
    int count = 32;
    prepared.groups.resize(static_cast<size_t>(count));
    while (getgrouplist(as->user.c_str(), as->gid, prepared.groups.data(), &count) < 0) {
      prepared.groups.resize(static_cast<size_t>(count) + 1);
      count = static_cast<int>(prepared.groups.size());
    }
    prepared.groups.resize(static_cast<size_t>(count));
  }
  for (std::string& entry : prepared.environment) prepared.envp.push_back(entry.data());
  prepared.envp.push_back(nullptr);
  return prepared;
}

// In a forked child nothing can be done about a report that cannot be written or a folder that cannot
// be entered: the parent reads the exit status, and the program starts where it was.
void Ignore(ssize_t /*result*/) {}

[[noreturn]] void FailInChild(int report) {
  const int error = -errno;
  Ignore(write(report, &error, sizeof error));
  _exit(127);
}

// The grandchild's side, from fork to exec: async-signal-safe calls only.
[[noreturn]] void ExecPrepared(const PreparedSpawn& prepared, int report) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // Nothing of ours (control connections, log files) may live on in the app.
  if (report > 3) (void)close_range(3, static_cast<unsigned>(report) - 1, 0);
  (void)close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (const SpawnAs* as = prepared.as) {
    if (setgroups(prepared.groups.size(), prepared.groups.data()) != 0 || setgid(as->gid) != 0 ||
        setuid(as->uid) != 0) {
      FailInChild(report);
    }
    if (!as->home.empty()) Ignore(chdir(as->home.c_str()));
  }
  execve(prepared.path.c_str(), prepared.argv.data(), prepared.envp.data());
  FailInChild(report);
}

// Starts `path` detached (its parent exits at once, so it never becomes our zombie); an exec or
// identity failure in the child comes back through a close-on-exec pipe.
// Forks with a close-on-exec pipe through which the child reports a failed start. In the child
// (result 0) only the write end stays open, in the parent only the read end.
Result<pid_t> ForkWithReport(int (&report)[2]) {
  if (pipe2(report, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + SystemErrorText(errno));
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return Error(std::string("fork: ") + SystemErrorText(error));
  }
  close(report[pid == 0 ? 0 : 1]);
  return pid;
}

}  // namespace

Result<pid_t> SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                            const SpawnAs* as) {
  auto prepared = Prepare(path, args, as);
  if (!prepared) return prepared.error();
  int report[2];
  auto forked = ForkWithReport(report);
  if (!forked) return forked.error();
  const pid_t middle = *forked;
  if (middle == 0) {
    setsid();
    const pid_t child = fork();
    if (child != 0) {
      const int grandchild = child;
      Ignore(write(report[1], &grandchild, sizeof grandchild));
      _exit(child < 0 ? 1 : 0);
    }
    ExecPrepared(*prepared, report[1]);
  }
  int status = 0;
  waitpid(middle, &status, 0);
  // Up to two numbers arrive, in either order: the program's pid (positive) and, when the start
  // failed, the negated errno.
  pid_t pid = 0;
  int failure = 0;
  for (int value = 0; read(report[0], &value, sizeof value) == sizeof value;) {
    (value > 0 ? pid : failure) = value;
  }
  close(report[0]);
  if (failure < 0) return Error(SystemErrorText(-failure));
  if (pid <= 0) return Error("could not start the program");
  return pid;
}

Result<int> RunAndWait(const std::string& path, const std::vector<std::string>& args, const SpawnAs* as,
                       std::chrono::milliseconds limit) {
  auto prepared = Prepare(path, args, as);
  if (!prepared) return prepared.error();
  int report[2];
  auto forked = ForkWithReport(report);
  if (!forked) return forked.error();
  const pid_t child = *forked;
  if (child == 0) ExecPrepared(*prepared, report[1]);
  int failure = 0;
  if (read(report[0], &failure, sizeof failure) != sizeof failure) failure = 0;
  close(report[0]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return Error(std::string("waitpid: ") + SystemErrorText(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return Error(path + " did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (failure < 0) return Error(SystemErrorText(-failure));
  if (WIFSIGNALED(status)) return Error(path + " ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace brenvault::platform
