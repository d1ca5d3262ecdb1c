// Starting and ending programs by file, for the update check and the updater.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace brenvault::platform {

// Starts a program with arguments and does not wait for it. Started by a service, the program runs
// outside the service's own process group, so it outlives a stop of the service (the updater stops
// the service that started it).
[[nodiscard]] Status StartProgramOutsideService(const std::string& path,
                                                const std::vector<std::string>& args);

// Ends every process of any account whose program has this file name, forcibly, and waits until
// they are gone; how many were ended.
[[nodiscard]] Result<int> EndProcessesNamed(const std::string& file_name);

}  // namespace brenvault::platform
