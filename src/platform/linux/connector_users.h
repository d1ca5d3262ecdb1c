// Who is a connector user on Linux: root, the data folder's owner, and members of its group (the
// group the service runs with, "brenvault" when installed). Only they get the app started for them.
#pragma once

#include <sys/types.h>

#include <string>

namespace brenvault::platform {

[[nodiscard]] bool IsConnectorUser(const std::string& user, uid_t uid, gid_t primary_group,
                                   const std::string& data_dir);

}  // namespace brenvault::platform
