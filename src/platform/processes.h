// Starting and ending programs by file, for the update check and the updater.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace brenvault::platform {

// Starts a program with arguments and does not wait for it. Started by a service, the program runs
// outside the service's own process group, so it outlives a stop of the service (the updater stops
// the service that started it).
[[nodiscard]] Status StartProgramOutsideService(const std::string& path,
                                                const std::vector<std::string>& args);

// This process's identifier.
[[nodiscard]] int64_t CurrentProcessID();

// Returns once the process `pid` has ended (at once when there is none).
void WaitForProcessEnd(int64_t pid);

// True when the system's service manager itself starts the connector's service once an updater
// started by StartProgramOutsideService ends (systemd: the stop hook of the updater's unit).
[[nodiscard]] bool ServiceManagerRestartsServiceAfterUpdater();

// Ends every process of any account whose program has this file name, forcibly, and waits until
// they are gone; how many were ended.
[[nodiscard]] Result<int> EndProcessesNamed(const std::string& file_name);

}  // namespace brenvault::platform
