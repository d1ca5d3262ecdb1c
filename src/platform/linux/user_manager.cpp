/*
 * Has systemd-run, run as the user, queue the program as a unit, and turns its outcome into a
 * status.
 */
#include "platform/linux/user_manager.h"

#include <chrono>

namespace brenvault::platform {

Status StartInUserManager(const std::string& path, const SpawnAs& as, const UserManagerStart& start) {
  // With --no-block, exit code 0 means the start was queued, not that the program came up.
  std::vector<std::string> args = {"--user", "--collect", "--no-block", "--quiet", "--unit=" + start.unit};
  for (const std::string& entry : start.pass_through) {
    args.push_back("-E");
    args.push_back(entry);
  }
  args.push_back(path);
  auto exit_code = RunAndWait(start.systemd_run, args, &as, std::chrono::seconds(8));
  if (!exit_code) return exit_code.error().Wrap("systemd-run");
  if (*exit_code != 0) return Error("systemd-run exited with " + std::to_string(*exit_code));
  return Ok();
}

}  // namespace brenvault::platform
