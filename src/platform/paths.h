// Where things live on this platform.
#pragma once

#include <string>
#include <string_view>

namespace brenvault::platform {

// The machine-wide program-data folder: "PROGRAMDATA" when set and not empty, else the platform default.
std::string ProgramDataFolder();
// The folder of the running program.
std::string InstallFolder();
// A program's file name from its base name: "updater" here, "updater.exe" on Windows.
std::string ProgramFileName(std::string_view base);
// "linux" or "windows", for the start-up log.
const char* PlatformName();

}  // namespace brenvault::platform
