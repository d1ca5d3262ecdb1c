// Starting a program as a unit of a user's own service manager, so it lives in the user's session
// (its control group, its mounts) and not inside the sandbox of the service that asked for it.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "platform/linux/spawn.h"

namespace brenvault::platform {

struct UserManagerStart {
  std::string systemd_run = "/usr/bin/systemd-run";
  std::string unit;                       // the transient unit's name
  std::vector<std::string> pass_through;  // "NAME=value" entries of `as` the program must see
};

// Runs systemd-run as the user (with `as`'s environment, which names the user's bus), asking the
// user's manager to start `path`; does not wait for the program itself.
[[nodiscard]] Status StartInUserManager(const std::string& path, const SpawnAs& as,
                                        const UserManagerStart& start);

}  // namespace brenvault::platform
