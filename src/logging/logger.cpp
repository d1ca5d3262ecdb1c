/*
 * Writes each log record as one line of JSON to a sink. Log checks the level, formats the whole
 * line, then writes it under a mutex that copies of a logger share along with sink, level source
 * and clock. A process-wide default logger sits behind a mutex of its own and is handed out by
 * copy.
 */
#include "logging/logger.h"

#include <mutex>

#include "core/json_writer.h"
#include "logging/diagnostic_leveler.h"
#include "platform/files.h"

namespace brenvault {
namespace {

void AppendValue(JsonWriter& json, const AttrValue& value) {
  struct Visitor {
    JsonWriter& json;
    void operator()(std::monostate) const { json.Null(); }
    void operator()(const std::string& v) const { json.String(v); }
    void operator()(int64_t v) const { json.Int(v); }
    void operator()(uint64_t v) const { json.Uint(v); }
    // JSON has no NaN or infinity, so these become a string and the line stays parseable. Only NaN
    // differs from itself, which is what v != v tests.
    void operator()(double v) const {
      const auto text = FormatJsonNumber(v);
      if (text) {
        json.Raw(*text);
      } else {
        json.String(std::string("!ERROR:json: unsupported value: ") + (v != v  ? "NaN"
                                                                       : v > 0 ? "+Inf"
                                                                               : "-Inf"));
      }
    }
    void operator()(bool v) const { json.Bool(v); }
    // Durations are written as whole nanoseconds: 1.5 s becomes 1500000000.
    void operator()(std::chrono::nanoseconds v) const { json.Int(v.count()); }
    void operator()(SystemTime v) const { json.String(FormatLocalPrecise(v)); }
    void operator()(const Error& v) const { json.String(v.Text()); }
    // Inserted without quoting, so the text must already be valid JSON or it spoils the whole
    // line.
    void operator()(const RawJson& v) const { json.Raw(v.text); }
  };
  std::visit(Visitor{json}, value);
}

void AppendAttr(JsonWriter& json, const Attr& attr) {
  // Only an attribute with both an empty key and no value is left out; an empty key with a value
  // is still written.
  if (attr.key.empty() && std::holds_alternative<std::monostate>(attr.value)) return;
  json.Key(attr.key);
  AppendValue(json, attr.value);
}

class StandardErrorSink final : public LogSink {
 public:
  Status Write(std::string_view line) override {
    platform::WriteToStandardError(line);
    return Ok();
  }
};

class Tee final : public LogSink {
 public:
  Tee(std::shared_ptr<LogSink> first, std::shared_ptr<LogSink> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Status Write(std::string_view line) override {
    // Both sinks get the line even if the first fails, but only the first one's status is
    // reported.
    Status result = first_->Write(line);
    (void)second_->Write(line);
    return result;
  }

 private:
  std::shared_ptr<LogSink> first_;
  std::shared_ptr<LogSink> second_;
};

std::mutex& DefaultLoggerMutex() {
  static std::mutex mutex;
  return mutex;
}

Logger& DefaultLoggerSlot() {
  // Created on first use, so logging from another file's static initialisers does not depend on
  // initialisation order.
  static Logger logger(StderrSink(), RuntimeLeveler());
  return logger;
}

}  // namespace

struct Logger::Shared {
  std::shared_ptr<LogSink> sink;
  std::shared_ptr<const LevelSource> level;
  Clock clock;
  std::mutex write_mutex;  // lines never interleave
};

// The fixed fields come first, then the logger's own attributes, then the call's, each group in
// the order given.
std::string FormatLogLine(SystemTime time, int level, std::string_view message,
                          const std::vector<Attr>& logger_attrs, std::initializer_list<Attr> call_attrs) {
  JsonWriter json;
  json.BeginObject();
  json.Member("time", FormatLocalPrecise(time));
  json.Member("level", LevelText(level));
  json.Member("msg", message);
  for (const Attr& attr : logger_attrs) AppendAttr(json, attr);
  for (const Attr& attr : call_attrs) AppendAttr(json, attr);
  json.EndObject();
  std::string line = json.text();
  line += '\n';
  return line;
}

Logger::Logger(std::shared_ptr<LogSink> sink, std::shared_ptr<const LevelSource> level, Clock clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->level = std::move(level);
  // An empty clock function would throw when called, so the system clock takes its place.
  shared_->clock = clock ? std::move(clock) : SystemClock();
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy shares the original's sink and write mutex, so lines from both still do not mix; the
  // original's attributes stay unchanged.
  Logger copy = *this;
  copy.attrs_.insert(copy.attrs_.end(), attrs.begin(), attrs.end());
  return copy;
}

bool Logger::Enabled(Level level) const {
  const int minimum = shared_->level ? shared_->level->CurrentLevel() : static_cast<int>(Level::kInfo);
  return static_cast<int>(level) >= minimum;
}

void Logger::Log(int level, std::string_view message, std::initializer_list<Attr> attrs) const {
  // Without a level source the minimum is INFO.
  const int minimum = shared_->level ? shared_->level->CurrentLevel() : static_cast<int>(Level::kInfo);
  if (level < minimum) return;
  // Formatted before the lock is taken, so threads wait only for the write itself. Lines can
  // therefore land slightly out of time order.
  const std::string line = FormatLogLine(shared_->clock(), level, message, attrs_, attrs);
  std::lock_guard lock(shared_->write_mutex);
  (void)shared_->sink->Write(line);  // a closed or failing writer drops the line
}

std::shared_ptr<LogSink> StderrSink() { return std::make_shared<StandardErrorSink>(); }

std::shared_ptr<LogSink> TeeSink(std::shared_ptr<LogSink> first, std::shared_ptr<LogSink> second) {
  return std::make_shared<Tee>(std::move(first), std::move(second));
}

Logger DefaultLogger() {
  std::lock_guard lock(DefaultLoggerMutex());
  // Copied while the lock is held. A later SetDefaultLogger does not affect copies already handed
  // out; they keep their old sink.
  return DefaultLoggerSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(DefaultLoggerMutex());
  DefaultLoggerSlot() = std::move(logger);
}

}  // namespace brenvault
