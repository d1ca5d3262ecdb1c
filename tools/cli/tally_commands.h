// brenvault-cli's Tally commands: live gateway operations and decoding of saved answers.
#pragma once

#include <string>
#include <vector>

namespace brenvault::cli {

// Each returns the process exit code; records go to standard output as JSON lines, errors to
// standard error.
int RunTallyCommand(const std::vector<std::string>& args);
int RunDecodeCommand(const std::vector<std::string>& args);

}  // namespace brenvault::cli
