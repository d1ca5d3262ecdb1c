#include "platform/linux/connector_users.h"

#include <grp.h>
#include <sys/stat.h>

#include <vector>

namespace brenvault::platform {

bool IsConnectorUser(const std::string& user, uid_t uid, gid_t primary_group, const std::string& data_dir) {
  if (uid == 0) return true;
  struct stat folder {};
  // No data folder yet: nobody has been given the connector, so nobody but root is a user of it.
  if (::stat(data_dir.c_str(), &folder) != 0) return false;
  if (folder.st_uid == uid) return true;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(user.c_str(), primary_group, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  for (const gid_t group : groups) {
    if (group == folder.st_gid) return true;
  }
  return false;
}

}  // namespace brenvault::platform
