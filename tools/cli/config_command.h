// brenvault-cli config: shows config.json without its secrets, and changes one setting an
// administrator may change, checked against the settings table before anything is written.
#pragma once

#include <string>
#include <vector>

namespace brenvault::cli {

int RunConfigCommand(const std::vector<std::string>& args);

}  // namespace brenvault::cli
