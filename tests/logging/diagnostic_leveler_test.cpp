/*
 * Checks that a valid future timestamp opens a window of debug logging, and that blank, malformed
 * or past values leave the level at info. A manual clock set to 11:00 UTC stands for the present.
 */
#include "logging/diagnostic_leveler.h"

#include <gtest/gtest.h>

#include "core/scheduler.h"

namespace brenvault {
namespace {

using namespace std::chrono;

TEST(DiagnosticLevelerTest, DebugOnlyStrictlyBeforeAValidInstant) {
  const SystemTime now = SystemTime(sys_days(2026y / 12 / 14).time_since_epoch() + hours(11));
  ManualScheduler clock(now);
  struct Case {
    const char* until;
    Level expected;
  };
  // With now at 11:00Z, 17:29+05:30 is 11:59Z and 06:30:00.5-05:00 is 11:30:00.5Z, so both lie
  // ahead. 11:00:00Z equals now and counts as closed, and a leading space spoils an otherwise
  // valid future time.
  const Case cases[] = {
      {"", Level::kInfo},
      {"   ", Level::kInfo},
      {"soon", Level::kInfo},
      {" 2026-12-14T12:00:00Z", Level::kInfo},
      {"2026-12-14T12:00:00Z", Level::kDebug},
      {"2026-12-14T17:29:00+05:30", Level::kDebug},
      {"2026-12-14T06:30:00.5-05:00", Level::kDebug},
      {"2026-12-14T10:59:59Z", Level::kInfo},
      {"2026-12-14T11:00:00Z", Level::kInfo},
  };
  for (const Case& c : cases) {
    DiagnosticLeveler leveler(clock.AsClock());
    leveler.SetUntil("2030-01-01T00:00:00Z");  // a bad value must also close an open window
    leveler.SetUntil(c.until);
    EXPECT_EQ(leveler.CurrentLevel(), static_cast<int>(c.expected)) << "'" << c.until << "'";
  }
}

TEST(DiagnosticLevelerTest, TheWindowClosesByItselfAtTheInstant) {
  const SystemTime now = SystemTime(sys_days(2026y / 12 / 14).time_since_epoch() + hours(11));
  ManualScheduler clock(now);
  DiagnosticLeveler leveler(clock.AsClock());
  leveler.SetUntil("2026-12-14T13:00:00Z");
  EXPECT_EQ(leveler.CurrentLevel(), static_cast<int>(Level::kDebug));
  // Lands exactly on 13:00 with no further SetUntil call, so the level has to follow the clock at
  // each read.
  clock.AdvanceBy(hours(2));
  EXPECT_EQ(leveler.CurrentLevel(), static_cast<int>(Level::kInfo));
}

}  // namespace
}  // namespace brenvault
