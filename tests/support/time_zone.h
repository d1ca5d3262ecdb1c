// Local time fixed for a test: the same zone on every machine.
#pragma once

#include <string>

namespace brenvault::testing {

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
