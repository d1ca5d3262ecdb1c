// Opening a stream: its daily writer wrapped in a JSON-lines logger that carries "stream".
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "logging/rotating_writer.h"

namespace brenvault {

struct StreamLogger {
  Logger logger;
  LogStreamCloser closer;
};

struct StreamOptions {
  std::string logs_dir;             // empty: the data folder's "logs"
  Clock clock;                      // empty: the system clock
  std::shared_ptr<LogSink> mirror;  // also receives every line (the console, when run by hand)
};

// A missing leveler means the process-wide diagnostic leveler.
[[nodiscard]] Result<StreamLogger> SetupLogger(const std::string& stream,
                                               std::shared_ptr<const LevelSource> leveler,
                                               const StreamOptions& options = {});
// SetupLogger, then makes that logger the process default; returns the closer.
[[nodiscard]] Result<LogStreamCloser> SetupDefaultLogger(const std::string& stream,
                                                         std::shared_ptr<const LevelSource> leveler,
                                                         const StreamOptions& options = {});

}  // namespace brenvault
