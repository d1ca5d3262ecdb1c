/*
 * Checks the conversions between instants, dates and their text in both directions. Expected
 * instants are built with Utc, so they do not depend on the parser or formatter under test. Local
 * formatting runs under a time zone set for each case.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace brenvault {
namespace {

using namespace std::chrono;

// Adds the parts up in nanoseconds when extra is given, then casts to the resolution of
// SystemTime, which may be coarser.
SystemTime Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds extra = nanoseconds(0)) {
  return SystemTime(duration_cast<SystemTime::duration>(
      sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch() + hours(hh) + minutes(mm) +
      seconds(ss) + extra));
}

TEST(TimeTextTest, UtcSecondsDropTheFraction) {
  // 999 milliseconds are cut off, not rounded up to second 24.
  EXPECT_EQ(FormatUtcSeconds(Utc(2026, 12, 14, 11, 37, 23, milliseconds(999))), "2026-12-14T11:37:23Z");
}

TEST(TimeTextTest, LocalPreciseTrimsTheFractionAndWritesTheOffset) {
  struct Case {
    const char* tz;
    nanoseconds fraction;
    const char* expected;
  };
  // A POSIX zone string states what to add to local time to reach UTC, so its sign is the reverse
  // of the written offset: with IST-5:30, 11:37 UTC becomes 17:07 and +05:30.
  const Case cases[] = {
      {"IST-5:30", nanoseconds(123456700), "2026-12-14T17:07:23.1234567+05:30"},
      {"IST-5:30", nanoseconds(0), "2026-12-14T17:07:23+05:30"},
      {"UTC0", nanoseconds(500000000), "2026-12-14T11:37:23.5Z"},
      {"NST3:30", nanoseconds(1), "2026-12-14T08:07:23.000000001-03:30"},
  };
  for (const Case& c : cases) {
    testing::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatLocalPrecise(Utc(2026, 12, 14, 11, 37, 23, c.fraction)), c.expected) << c.tz;
  }
}

TEST(TimeTextTest, ParsesRfc3339InstantsAndRefusesAnythingElse) {
  EXPECT_EQ(ParseRfc3339("2026-12-14T11:37:23Z"), Utc(2026, 12, 14, 11, 37, 23));
  // 17:07:23.5 less the offset of 5:30 is 11:37:23.5 UTC.
  EXPECT_EQ(ParseRfc3339("2026-12-14T17:07:23.5+05:30"), Utc(2026, 12, 14, 11, 37, 23, milliseconds(500)));
  EXPECT_EQ(ParseRfc3339("2026-12-14T06:37:23-05:00"), Utc(2026, 12, 14, 11, 37, 23));
  for (const char* bad : {"", "tomorrow", " 2026-12-14T11:37:23Z", "2026-12-14T11:37:23",
                          "2026-12-14 11:37:23Z", "2026-02-30T11:37:23Z", "2026-12-14T24:00:00Z",
                          "2026-12-14T11:37:23.Z", "2026-12-14T11:37:23+0530", "2026-12-14T11:37:23Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
    EXPECT_FALSE(IsRfc3339(bad)) << bad;
  }
  // Well formed but beyond what the clock holds: refused as an instant, not an overflow.
  for (const char* far : {"4052-12-01T10:00:00Z", "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRfc3339(far).has_value()) << far;
    EXPECT_TRUE(IsRfc3339(far)) << far;
  }
  // Signed 64-bit nanoseconds counted from 1970 run out in April 2262, so the end of 2261 still
  // fits.
  EXPECT_TRUE(ParseRfc3339("2261-12-31T23:59:59Z").has_value());
}

TEST(TimeTextTest, DatesAreExactlyFourTwoTwoDigitsOfARealDay) {
  // 2024 is a leap year and has this day; 2026-02-29 below does not exist and is refused.
  EXPECT_EQ(FormatDate(*ParseDate("2024-02-29")), "2024-02-29");
  for (const char* bad : {"2026-13-01", "2026-02-29", "26-01-01", "2026-1-01", "old", "2026-01-01x"}) {
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace brenvault
