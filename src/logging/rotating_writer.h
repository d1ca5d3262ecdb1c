// The file a stream writes to: one per local calendar day, switched on the first write of a new day.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace brenvault {

// Where the writer reports trouble it cannot log (standard error unless a test looks).
using ProblemReporter = std::function<void(const std::string& message)>;

class DailyRotatingWriter final : public LogSink {
 public:
  [[nodiscard]] static Result<std::shared_ptr<DailyRotatingWriter>> Open(std::string stream,
                                                                         std::string logs_dir,
                                                                         Clock clock = SystemClock(),
                                                                         ProblemReporter report = {});
  ~DailyRotatingWriter() override;
  DailyRotatingWriter(const DailyRotatingWriter&) = delete;
  DailyRotatingWriter& operator=(const DailyRotatingWriter&) = delete;

  Status Write(std::string_view bytes) override;
  // Later writes fail with "log writer closed"; closing twice is fine.
  Status Close();

 private:
  DailyRotatingWriter(std::string stream, std::string logs_dir, Clock clock, ProblemReporter report);
  void RotateLocked(const std::string& date);

  std::mutex mutex_;
  std::string stream_;
  std::string logs_dir_;
  Clock now_;
  ProblemReporter report_;
  platform::OutputFile file_;
  std::string active_date_;
  std::string failed_rotation_date_;
  bool closed_ = false;
};

// Closes a stream's writer when it goes out of scope (or earlier, by Close).
class LogStreamCloser {
 public:
  LogStreamCloser() = default;
  explicit LogStreamCloser(std::shared_ptr<DailyRotatingWriter> writer) : writer_(std::move(writer)) {}
  LogStreamCloser(LogStreamCloser&&) noexcept = default;
  LogStreamCloser& operator=(LogStreamCloser&& other) noexcept {
    Close();
    writer_ = std::move(other.writer_);
    return *this;
  }
  ~LogStreamCloser() { Close(); }
  void Close() {
    if (writer_) (void)writer_->Close();
    writer_.reset();
  }
  explicit operator bool() const { return writer_ != nullptr; }

 private:
  std::shared_ptr<DailyRotatingWriter> writer_;
};

}  // namespace brenvault
