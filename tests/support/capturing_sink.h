// A log sink that keeps every line, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace brenvault::testing {

class CapturingSink final : public LogSink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many lines contain `text`.
  size_t Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline Logger CapturingLogger(const std::shared_ptr<CapturingSink>& sink, Level level = Level::kDebug) {
  return Logger(sink, std::make_shared<FixedLevel>(level));
}

}  // namespace brenvault::testing
