// brenvault-cli's account commands: headless pairing, unpairing, identity and control requests.
#pragma once

#include <string>
#include <vector>

namespace brenvault::cli {

int RunPairCommand(const std::vector<std::string>& args);
int RunUnpairCommand(const std::vector<std::string>& args);
int RunWhoamiCommand(const std::vector<std::string>& args);
// Sends one control request to the running service and prints the answer as one JSON line.
int RunControlCommand(const std::vector<std::string>& args);

}  // namespace brenvault::cli
