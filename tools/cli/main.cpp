// brenvault-cli: the support command. Runs gateway operations against Tally, decodes saved answers.
#include <cstdio>
#include <string>
#include <vector>

#include "account_commands.h"
#include "tally_commands.h"

namespace {

constexpr char kUsage[] =
    "usage: brenvault-cli COMMAND ...\n"
    "  tally [--host HOST] [--port PORT] OPERATION ...   run a Tally gateway operation, print JSON lines\n"
    "  decode KIND FILE                                  decode a saved Tally answer, print JSON lines\n"
    "  pair                                              pair this connector with a cloud account\n"
    "  unpair                                            forget the connector's credentials\n"
    "  whoami                                            connector ID, paired or not, API base URL\n"
    "  config show | config set KEY JSON-VALUE           read or change config.json (never credentials)\n"
    "  control [--port P] TYPE [PAYLOAD-JSON]            send a control request to the running service\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    static_cast<void>(std::fputs(kUsage, stderr));
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "tally") return brenvault::cli::RunTallyCommand(args);
  if (command == "decode") return brenvault::cli::RunDecodeCommand(args);
  if (command == "pair") return brenvault::cli::RunPairCommand(args);
  if (command == "unpair") return brenvault::cli::RunUnpairCommand(args);
  if (command == "whoami") return brenvault::cli::RunWhoamiCommand(args);
  if (command == "config") return brenvault::cli::RunConfigCommand(args);
  if (command == "control") return brenvault::cli::RunControlCommand(args);
  if (command == "--help" || command == "help") {
    static_cast<void>(std::fputs(kUsage, stdout));
    return 0;
  }
  static_cast<void>(std::fputs(kUsage, stderr));
  return 2;
}
