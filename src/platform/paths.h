// Where things live on this platform.
#pragma once

#include <string>
#include <string_view>

namespace brenvault::platform {

// The machine-wide program-data folder: "PROGRAMDATA" when set and not empty, else the platform default.
std::string ProgramDataFolder();
// The folder of the running program.
std::string InstallFolder();
// Where the settings only administrators may change are kept: a folder only they can write. On Linux
// it stands beside the data folder in the program-data folder ("/var/lib/brenvault-connector-admin"),
// which only root writes; on Windows it is the install folder, as every account may create folders
// in ProgramData.
std::string AdministratorsFolder();
// A program's file name from its base name: "updater" here, "updater.exe" on Windows.
std::string ProgramFileName(std::string_view base);
// "linux" or "windows", for the start-up log.
const char* PlatformName();

}  // namespace brenvault::platform
