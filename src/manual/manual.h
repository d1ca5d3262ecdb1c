// The programs' help texts, written once: `--help` prints them and the manual pages are generated
// from them, so the two cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brenvault {

struct ManualEntry {
  std::string term;
  std::string text;
};

struct ProgramManual {
  std::string name;
  int section = 1;
  std::string summary;
  std::vector<std::string> synopsis;
  std::vector<std::string> description;  // paragraphs
  std::vector<ManualEntry> commands;
  std::string settings_intro;
  std::vector<ManualEntry> settings;
  std::vector<ManualEntry> exit_status;
  std::vector<ManualEntry> files;
  std::vector<ManualEntry> environment;
  std::vector<std::string> see_also;
};

ProgramManual CliManual();
ProgramManual ServiceManual();

// The terminal's form: synopsis, commands and exit status, for `--help` and usage errors.
std::string UsageText(const ProgramManual& manual);
// `brenvault-cli config` alone, and `config set --help` with every setting an administrator may set.
std::string ConfigUsage();
std::string ConfigSetHelp();

// The manual page in roff (man(7) macros).
std::string ManPage(const ProgramManual& manual, std::string_view version, std::string_view date);

}  // namespace brenvault
