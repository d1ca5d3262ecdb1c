#include "console.h"

#include <cstdio>

#include "config/store.h"
#include "exit_codes.h"
#include "platform/data_paths.h"

namespace brenvault::cli {

Logger ConsoleLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(Level::kWarn)); }

Logger QuietLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(static_cast<Level>(100))); }

int ConfigFileUnreadable() {
  if (Status readable = CheckConfigFile(GetDataDir() + "/config.json"); !readable) {
    return FailWith(kExitConfigUnreadable, readable.error().Text());
  }
  return kExitOk;
}

int FailWith(int exit_code, const std::string& text) {
  static_cast<void>(std::fprintf(stderr, "%s\n", text.c_str()));
  return exit_code;
}

}  // namespace brenvault::cli
