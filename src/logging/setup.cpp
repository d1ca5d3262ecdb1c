/*
 * Builds a stream's logger from its daily file, an optional mirror and a level source, and pairs
 * it with a closer for the file. The closer and the logger's sink share one writer, so once the
 * closer runs, loggers still in use get write errors from the file.
 */
#include "logging/setup.h"

#include "logging/diagnostic_leveler.h"
#include "platform/data_paths.h"

namespace brenvault {

Result<StreamLogger> SetupLogger(const std::string& stream, std::shared_ptr<const LevelSource> leveler,
                                 const StreamOptions& options) {
  auto writer = DailyRotatingWriter::Open(stream, options.logs_dir.empty() ? GetLogsDir() : options.logs_dir,
                                          options.clock);
  if (!writer) return writer.error();
  std::shared_ptr<LogSink> sink = *writer;
  if (options.mirror) sink = TeeSink(sink, options.mirror);
  if (!leveler) leveler = RuntimeLeveler();
  Logger logger = Logger(sink, std::move(leveler), options.clock).With({{"stream", stream}});
  return StreamLogger{std::move(logger), LogStreamCloser(*writer)};
}

Result<LogStreamCloser> SetupDefaultLogger(const std::string& stream,
                                           std::shared_ptr<const LevelSource> leveler,
                                           const StreamOptions& options) {
  auto stream_logger = SetupLogger(stream, std::move(leveler), options);
  if (!stream_logger) return stream_logger.error();
  // The default logger gets a copy; the caller must keep the returned closer, because destroying
  // it closes the file.
  SetDefaultLogger(stream_logger->logger);
  return std::move(stream_logger->closer);
}

}  // namespace brenvault
