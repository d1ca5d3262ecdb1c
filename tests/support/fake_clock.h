// A clock that moves only when the test says so.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/time_text.h"

namespace brenvault::testing {

class FakeClock {
 public:
  explicit FakeClock(SystemTime start);
  [[nodiscard]] Clock AsClock() const;
  void Set(SystemTime instant);
  void Advance(std::chrono::nanoseconds by);
  [[nodiscard]] SystemTime Now() const;

 private:
  std::shared_ptr<std::atomic<SystemTime::rep>> ticks_;
};

// Sets TZ for the life of the object, so local-time behaviour is the same on every machine.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  std::string previous_;
  bool had_previous_;
};

}  // namespace brenvault::testing
