// The updater's command line: "-name" or "--name", optionally "=true" or "=false", as a standard
// switch parser reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenvault::update {

struct UpdaterSwitches {
  bool apply = false;
  bool check = false;
  bool help = false;
  // "-service-guard=PID": wait for that updater to end and start the service if it left it stopped
  // (internal use); 0 when not given.
  int64_t service_guard = 0;
  std::string error;  // the parser's complaint; empty when the line was understood
};

UpdaterSwitches ParseUpdaterSwitches(const std::vector<std::string>& args);
// The list of switches with their descriptions, as printed for help and after an error.
std::string UpdaterSwitchList(const std::string& program);
// The three lines shown when no mode was asked for.
std::string UpdaterUsage();

}  // namespace brenvault::update
