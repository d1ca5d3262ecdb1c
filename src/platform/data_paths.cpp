/*
 * Builds the logs path from the data path, so both move together.
 */
#include "platform/data_paths.h"

#include "platform/paths.h"

namespace brenvault {

std::string GetDataDir() { return platform::ProgramDataFolder() + "/brenvault-connector"; }

std::string GetLogsDir() { return GetDataDir() + "/logs"; }

}  // namespace brenvault
