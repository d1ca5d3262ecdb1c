// Starting a program detached from this process (its parent exits at once, so it never becomes
// our zombie), optionally as another account with its own environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace brenvault::platform {

struct SpawnAs {
  uid_t uid;
  gid_t gid;
  std::string user;
  std::vector<std::string> environment;
  std::string home;
};

// `as` null: this account and this environment. The program's pid, or why it could not start.
[[nodiscard]] Result<pid_t> SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                                          const SpawnAs* as);

// Runs a program to its end (killed after `limit`); its exit code, or why it could not run.
[[nodiscard]] Result<int> RunAndWait(const std::string& path, const std::vector<std::string>& args,
                                     const SpawnAs* as, std::chrono::milliseconds limit);

}  // namespace brenvault::platform
