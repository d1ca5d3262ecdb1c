// brenvault-cli: the support command. Pairs headlessly, shows and changes settings, reports the
// connector's state, collects a support bundle and runs gateway operations against Tally.
#include <cstdio>
#include <string>
#include <vector>

#include "account_commands.h"
#include "config_command.h"
#include "exit_codes.h"
#include "manual/manual.h"
#include "status_command.h"
#include "support_bundle_command.h"
#include "tally_commands.h"
#include "verify_command.h"

// Picks the command by the first word and returns that command's exit code as the process's own.
// Names are matched in full, so an abbreviation ends at the usage text.
int main(int argc, char** argv) {
  using namespace brenvault::cli;  // NOLINT(google-build-using-namespace)
  const std::string usage = brenvault::UsageText(brenvault::CliManual());
  // argv[1] and the range from argv + 2 below are valid only from two arguments on; with exactly
  // two, `args` is empty.
  if (argc < 2) {
    static_cast<void>(std::fputs(usage.c_str(), stderr));
    return kExitUsage;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "tally") return RunTallyCommand(args);
  if (command == "decode") return RunDecodeCommand(args);
  if (command == "pair") return RunPairCommand(args);
  if (command == "unpair") return RunUnpairCommand(args);
  if (command == "whoami") return RunWhoamiCommand(args);
  if (command == "config") return RunConfigCommand(args);
  if (command == "control") return RunControlCommand(args);
  if (command == "status") return RunStatusCommand(args);
  if (command == "support-bundle") return RunSupportBundleCommand(args);
  if (command == "verify") return RunVerifyCommand(args);
  // Help that was asked for goes to standard output and succeeds. After an unknown command the
  // same text goes to standard error with kExitUsage, so a script does not take a typo for
  // success.
  if (command == "--help" || command == "-h" || command == "help") {
    static_cast<void>(std::fputs(usage.c_str(), stdout));
    return kExitOk;
  }
  static_cast<void>(std::fputs(usage.c_str(), stderr));
  return kExitUsage;
}
