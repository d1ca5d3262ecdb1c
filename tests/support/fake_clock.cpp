/*
 * Keeps a test's time as a tick count in a shared atomic that the clocks from AsClock read, and
 * swaps the TZ variable for the life of a ScopedTimeZone.
 */
#include "support/fake_clock.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/environment.h"

namespace brenvault::testing {

FakeClock::FakeClock(SystemTime start)
    : ticks_(std::make_shared<std::atomic<SystemTime::rep>>(start.time_since_epoch().count())) {}

Clock FakeClock::AsClock() const {
  // Captures the counter and not the FakeClock, so the clock follows later changes and may outlive
  // the object.
  return [ticks = ticks_] { return SystemTime(SystemTime::duration(ticks->load())); };
}

void FakeClock::Set(SystemTime instant) { ticks_->store(instant.time_since_epoch().count()); }

void FakeClock::Advance(std::chrono::nanoseconds by) {
  ticks_->fetch_add(std::chrono::duration_cast<SystemTime::duration>(by).count());
}

SystemTime FakeClock::Now() const { return SystemTime(SystemTime::duration(ticks_->load())); }

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* previous = std::getenv("TZ");
  had_previous_ = previous != nullptr;
  // Copied first, because SetEnv may invalidate the pointer getenv returned.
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
