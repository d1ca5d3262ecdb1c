// Where the connector keeps its files: the data folder and the logs folder inside it.
#pragma once

#include <string>

namespace brenvault {

// The program-data folder joined with "brenvault-connector" (not created).
std::string GetDataDir();
// The data folder joined with "logs" (not created).
std::string GetLogsDir();

}  // namespace brenvault
