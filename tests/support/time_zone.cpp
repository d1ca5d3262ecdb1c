/*
 * Swaps TZ on construction and puts the earlier state back on destruction, calling tzset each time
 * so the C library takes up the change.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/environment.h"

namespace brenvault::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* previous = std::getenv("TZ");
  had_previous_ = previous != nullptr;
  // Copied before SetEnv, which may invalidate the pointer from getenv.
  if (had_previous_) previous_ = previous;
  SetEnv("TZ", tz);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_previous_) {
    SetEnv("TZ", previous_);
  } else {
    UnsetEnv("TZ");
  }
  tzset();
}

}  // namespace brenvault::testing
