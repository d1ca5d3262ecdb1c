// Who this machine is: its installation identifier and its host name.
#pragma once

#include <string>

#include "core/result.h"

namespace brenvault::platform {

// The operating system's installation identifier (stable across reboots, unique per installation).
[[nodiscard]] Result<std::string> ReadMachineID();
// The host name; empty when it cannot be read.
std::string HostName();

}  // namespace brenvault::platform
