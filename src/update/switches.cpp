/*
 * Turns the updater's argument list into a set of switches and builds the help texts that go with
 * it. Parsing runs from left to right and returns at the first argument it cannot accept, with the
 * reason in `error`. Switches read before that keep their values, so a caller has to look at
 * `error` and `help` before acting on the others. A name without "=" gets the value "true", which
 * goes through the same readers as a written one.
 */
#include "update/switches.h"

#include <array>
#include <charconv>

namespace brenvault::update {
namespace {

// The forms a boolean switch value may take, as standard switch parsers accept them.
int ReadBool(const std::string& text) {
  static constexpr std::array<const char*, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<const char*, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  for (const char* word : kTrue)
    if (text == word) return 1;
  for (const char* word : kFalse)
    if (text == word) return 0;
  return -1;
}

// The whole text must be one positive number: "42" is taken, while "42x", "0", "+42" and " 42" are
// refused. `pid` may have been written even when the result is false.
bool ReadProcessID(const std::string& text, int64_t& pid) {
  const char* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, pid);
  return failure == std::errc() && stop == end && pid > 0;
}

}  // namespace

UpdaterSwitches ParseUpdaterSwitches(const std::vector<std::string>& args) {
  UpdaterSwitches switches;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first plain argument ends the switches
    if (arg == "--") break;
    // "-apply" and "--apply" both become "apply"; "---apply" becomes "-apply" and is refused
    // below.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      switches.error = "bad flag syntax: " + arg;
      return switches;
    }
    std::string value = "true";
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (name == "h" || name == "help") {
      switches.help = true;
      return switches;
    }
    // The number must follow an equals sign: a bare "-service-guard" carries "true", which ends in
    // the parse error.
    if (name == "service-guard") {
      if (!ReadProcessID(value, switches.service_guard)) {
        switches.error = "invalid value \"";
        switches.error.append(value).append("\" for -service-guard: parse error");
        return switches;
      }
      continue;
    }
    // A repeated switch takes its last value, so "-apply -apply=false" leaves `apply` false.
    bool* target = name == "apply" ? &switches.apply : name == "check" ? &switches.check : nullptr;
    if (target == nullptr) {
      switches.error = "flag provided but not defined: -" + name;
      return switches;
    }
    const int parsed = ReadBool(value);
    if (parsed < 0) {
      switches.error = "invalid boolean value \"";
      switches.error.append(value).append("\" for -").append(name).append(": parse error");
      return switches;
    }
    *target = parsed == 1;
  }
  return switches;
}

std::string UpdaterSwitchList(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -apply\n"
         "    \tApply pending update\n"
         "  -check\n"
         "    \tCheck for updates (and apply if found)\n";
}

std::string UpdaterUsage() {
  return "Brenvault Updater\n"
         "  --apply   Apply pending update (internal use)\n"
         "  --check   Check for updates and apply if found (scheduled task)\n";
}

}  // namespace brenvault::update
