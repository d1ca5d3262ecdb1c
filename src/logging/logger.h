// Structured logging: a message plus key-value attributes, written as one JSON line per record.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/time_text.h"
#include "logging/level.h"

namespace brenvault {

// A value already encoded as JSON, for attributes whose type the logger does not know.
struct RawJson {
  std::string text;
};

using AttrValue = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                               std::chrono::nanoseconds, SystemTime, Error, RawJson>;

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <std::signed_integral T>
  Attr(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string k, SystemTime v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, RawJson v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  AttrValue value;
};

// Receives whole formatted lines; one call per record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// The line for one record: time, level, msg, then the attributes in order, and a line feed.
std::string FormatLogLine(SystemTime time, int level, std::string_view message,
                          const std::vector<Attr>& logger_attrs, std::initializer_list<Attr> call_attrs);

class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, std::shared_ptr<const LevelSource> level,
         Clock clock = SystemClock());

  // A logger that adds these attributes to every record, after the ones this logger carries.
  [[nodiscard]] Logger With(std::initializer_list<Attr> attrs) const;
  [[nodiscard]] bool Enabled(Level level) const;

  void Log(int level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kDebug), message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kInfo), message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kWarn), message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kError), message, attrs);
  }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> attrs_;
};

// Writes lines to standard error; also what the process logs to before a stream is set up.
std::shared_ptr<LogSink> StderrSink();
// Writes every line to each of the sinks.
std::shared_ptr<LogSink> TeeSink(std::shared_ptr<LogSink> first, std::shared_ptr<LogSink> second);

// The process default logger: code that has no logger of its own writes here.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace brenvault
