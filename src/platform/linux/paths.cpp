// Linux paths: /var/lib stands where Windows has C:\ProgramData.
#include "platform/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace brenvault::platform {

std::string ProgramDataFolder() {
  const char* value = std::getenv("PROGRAMDATA");
  // A variable set to an empty string counts as unset.
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

std::string InstallFolder() {
  char path[PATH_MAX] = {};
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string folder(path, static_cast<size_t>(length));
  const size_t slash = folder.find_last_of('/');
  // "/opt/app/tool" gives "/opt/app"; a program directly under the root gives "/" where substr
  // would give an empty string.
  return slash == 0 ? "/" : folder.substr(0, slash);
}

std::string AdministratorsFolder() { return ProgramDataFolder() + "/brenvault-connector-admin"; }

std::string ProgramFileName(std::string_view base) { return std::string(base); }

const char* PlatformName() { return "linux"; }

}  // namespace brenvault::platform
