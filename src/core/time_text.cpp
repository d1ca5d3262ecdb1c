/*
 * Formats instants as UTC or local date-time text and reads RFC 3339 text and plain dates back.
 * Formatting floors the instant to whole seconds, splits those into calendar fields with the C
 * library and prints them through FormatDateTime. Reading checks fixed positions with ReadDigits,
 * then the calendar, and gives an empty optional for what it refuses. ReadRfc3339 keeps seconds
 * and fraction apart, so a text can pass IsRfc3339 yet lie outside the range ParseRfc3339 can
 * return.
 */
#include "core/time_text.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/text.h"

namespace brenvault {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

std::tm LocalTm(std::time_t seconds_since_epoch) {
  std::tm parts{};
  localtime_r(&seconds_since_epoch, &parts);
  return parts;
}

// Rounds toward the past also before 1970: -0.25 s gives -1, which leaves a fraction of +0.75 s.
std::time_t FloorSeconds(SystemTime instant) {
  return static_cast<std::time_t>(std::chrono::floor<seconds>(instant.time_since_epoch()).count());
}

// Refuses signs and blanks as well as short text, and writes `out` only when every digit was read.
bool ReadDigits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// How far the local wall clock in `parts` is ahead of UTC at `whole` (not every C library has tm_gmtoff).
seconds UtcOffset(const std::tm& parts, std::time_t whole) {
  const std::chrono::year_month_day date{std::chrono::year{parts.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(parts.tm_mday)}};
  // Treats the local fields as if they were UTC, so the difference is the offset: 12:00 on the
  // wall at 10:00 UTC gives 7200 s.
  const seconds wall = sys_days(date).time_since_epoch() + std::chrono::hours(parts.tm_hour) +
                       std::chrono::minutes(parts.tm_min) + seconds(parts.tm_sec);
  return wall - seconds(whole);
}

std::string FormatDateTime(const std::tm& parts) {
  return FormatPrintf("%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                      parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string FormatUtcSeconds(SystemTime instant) {
  const std::time_t whole = FloorSeconds(instant);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  return FormatDateTime(parts) + "Z";
}

// Turns 2027-01-15T10:00:00Z into 20270115T100000Z.
std::string CompactUtcStamp(SystemTime instant) {
  std::string stamp = FormatUtcSeconds(instant);
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  return stamp;
}

std::string FormatLocalPrecise(SystemTime instant) {
  const std::time_t whole = FloorSeconds(instant);
  const std::tm parts = LocalTm(whole);
  std::string text = FormatDateTime(parts);

  // `whole` was floored, so this lies from 0 up to just under one second.
  const auto fraction = duration_cast<nanoseconds>(instant.time_since_epoch()) - seconds(whole);
  if (fraction.count() != 0) {
    // Nine digits keep the leading zeros: 5 ms prints as 005000000 and is trimmed to 005.
    const std::string digits = FormatPrintf("%09lld", static_cast<long long>(fraction.count()));
    // The loop cannot empty the view, because a non-zero fraction has a digit other than 0.
    std::string_view trimmed(digits);
    while (trimmed.back() == '0') trimmed.remove_suffix(1);
    text += '.';
    text += trimmed;
  }

  const long offset_minutes = static_cast<long>(UtcOffset(parts, whole).count() / 60);
  if (offset_minutes == 0) {
    text += 'Z';
  } else {
    // The sign is printed apart, since / and % on a negative number would each carry it: -210
    // gives 210, then -03:30.
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    text += FormatPrintf("%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return text;
}

namespace {

// The text's instant in whole seconds since the epoch and its fraction; any year 0000-9999.
struct Rfc3339Instant {
  seconds since_epoch;
  nanoseconds fraction;
};

std::optional<Rfc3339Instant> ReadRfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest form, 19 for date and time plus Z; testing the size first
  // keeps the fixed indexes in range.
  if (text.size() < 20 || !ReadDigits(text, 0, 4, year) || text[4] != '-' || !ReadDigits(text, 5, 2, month) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, day) || text[10] != 'T' || !ReadDigits(text, 11, 2, hour) ||
      text[13] != ':' || !ReadDigits(text, 14, 2, minute) || text[16] != ':' ||
      !ReadDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    long long value = 0;
    size_t used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded, and
      // `value` stays below 10^9.
      if (used < 9) {
        value = value * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: .25 leaves 25 after two digits, and seven more zeros make 250000000.
    for (; used < 9; ++used) value *= 10;
    fraction = nanoseconds(value);
  }

  seconds offset{0};
  if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
    // UTC
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int offset_hours = 0, offset_mins = 0;
    if (!ReadDigits(text, pos + 1, 2, offset_hours) || !ReadDigits(text, pos + 4, 2, offset_mins) ||
        offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    offset = seconds((offset_hours * 60 + offset_mins) * 60);
    if (text[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  const seconds local = duration_cast<seconds>(sys_days(date).time_since_epoch()) + std::chrono::hours(hour) +
                        std::chrono::minutes(minute) + seconds(second);
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
  return Rfc3339Instant{local - offset, fraction};
}

}  // namespace

bool IsRfc3339(std::string_view text) { return ReadRfc3339(text).has_value(); }

std::optional<SystemTime> ParseRfc3339(std::string_view text) {
  const auto instant = ReadRfc3339(text);
  if (!instant) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr auto kLimit = duration_cast<seconds>(SystemTime::duration::max()) - seconds(1);
  // The second taken off the limit leaves room for the fraction, which is added after this check.
  if (instant->since_epoch > kLimit || instant->since_epoch < -kLimit) return std::nullopt;
  return SystemTime(duration_cast<SystemTime::duration>(instant->since_epoch) + instant->fraction);
}

// The day in the local zone, which near midnight can differ from the UTC day.
std::chrono::year_month_day LocalDate(SystemTime instant) {
  const std::tm parts = LocalTm(FloorSeconds(instant));
  return std::chrono::year_month_day{std::chrono::year{parts.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(parts.tm_mday)}};
}

std::string FormatDate(std::chrono::year_month_day date) {
  return FormatPrintf("%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()));
}

std::optional<std::chrono::year_month_day> ParseDate(std::string_view text) {
  int year = 0, month = 0, day = 0;
  // The length must be exactly 10, so a date followed by a time is refused.
  if (text.size() != 10 || !ReadDigits(text, 0, 4, year) || text[4] != '-' ||
      !ReadDigits(text, 5, 2, month) || text[7] != '-' || !ReadDigits(text, 8, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Catches 2027-02-29, whose digits are fine but whose day does not exist.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace brenvault
