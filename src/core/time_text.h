// Instants and dates as text: RFC 3339 in UTC or local time, and local calendar dates.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenvault {

using SystemTime = std::chrono::system_clock::time_point;
// Every component that decides by time takes one of these, so tests can move time at will.
using Clock = std::function<SystemTime()>;
Clock SystemClock();

// "2026-12-14T11:37:23Z": UTC, whole seconds.
std::string FormatUtcSeconds(SystemTime instant);
// "20261214T113723Z": the same, fit for a file name.
std::string CompactUtcStamp(SystemTime instant);
// "2026-12-14T17:07:23.1234567+05:30": local time, up to nine fractional digits, "Z" for a zero offset.
std::string FormatLocalPrecise(SystemTime instant);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; an instant the clock cannot hold
// (before 1678 or after 2261) is no instant.
std::optional<SystemTime> ParseRfc3339(std::string_view text);
// Whether the text has that form, for any year from 0000 to 9999.
bool IsRfc3339(std::string_view text);

// The local calendar date of an instant.
std::chrono::year_month_day LocalDate(SystemTime instant);
// "YYYY-MM-DD".
std::string FormatDate(std::chrono::year_month_day date);
// Exactly "YYYY-MM-DD" with a day that exists in that month.
std::optional<std::chrono::year_month_day> ParseDate(std::string_view text);

}  // namespace brenvault
