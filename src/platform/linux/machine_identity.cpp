// Linux machine identity: systemd's /etc/machine-id (D-Bus's copy as a fallback) and gethostname.
#include "platform/machine_identity.h"

#include <unistd.h>

#include <climits>

#include "platform/files.h"

namespace brenvault::platform {

// The first file with a non-empty identifier wins. Otherwise the last failure is returned: if the
// first file is empty and the second unreadable, the caller sees the second's error.
Result<std::string> ReadMachineID() {
  Error last("no machine identifier found");
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto content = ReadWholeFile(path);
    if (!content) {
      last = content.error();
      continue;
    }
    std::string id = *content;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) id.pop_back();
    if (!id.empty()) return id;
    last = Error(std::string(path) + " is empty");
  }
  return last.Wrap("read machine identifier");
}

std::string HostName() {
  // Zero-filled and passed one byte short, so a name cut to fit still ends in a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace brenvault::platform
