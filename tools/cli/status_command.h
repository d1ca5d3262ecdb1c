// brenvault-cli status: one answer to "does the connector work?", for people and for monitoring.
#pragma once

#include <string>
#include <vector>

namespace brenvault::cli {

int RunStatusCommand(const std::vector<std::string>& args);

}  // namespace brenvault::cli
