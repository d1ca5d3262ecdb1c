#include "console.h"

#include <cstdio>

namespace brenvault::cli {

Logger ConsoleLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(Level::kWarn)); }

Logger QuietLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(static_cast<Level>(100))); }

int FailWith(int exit_code, const std::string& text) {
  static_cast<void>(std::fprintf(stderr, "%s\n", text.c_str()));
  return exit_code;
}

}  // namespace brenvault::cli
