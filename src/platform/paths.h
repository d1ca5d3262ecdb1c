// Where things live on this platform.
#pragma once

#include <string>

namespace brenvault::platform {

// The machine-wide program-data folder: "PROGRAMDATA" when set and not empty, else the platform default.
std::string ProgramDataFolder();
// The folder of the running program.
std::string InstallFolder();
// "linux" or "windows", for the start-up log.
const char* PlatformName();

}  // namespace brenvault::platform
