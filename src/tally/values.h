// Tally's text values read as numbers and dates, and text made safe for requests. None of the
// readers fails: unreadable input gives 0, absent or "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/text.h"

namespace brenvault::tally {

// Tally's flag: "Yes" in any letter case, white space ignored.
bool IsYes(std::string_view text);
// Tally's flag compared as it stands: "Yes" in any letter case, nothing trimmed.
bool IsExactlyYes(std::string_view text);

std::optional<int64_t> ParseTallyInt64(std::string_view text);
int64_t ParseTallyInt64OrZero(std::string_view text);
// A voucher number's value as the fingerprints sum it: its digits read as one number, the last nine
// only, so a day's sum stays exact ("S/1024" -> 1024, "INV-7/24" -> 724, "Cash" -> 0).
int64_t VoucherNumberValue(std::string_view number);
// "1,23,456.50" -> 123456.5, "₹ -1,000" -> -1000; a trailing Dr/Cr or any word gives 0.
double ParseBalance(std::string_view text);
std::optional<double> PositiveBalance(std::string_view text);
double ParseStockValue(std::string_view text);
// The first "[-+]?\d*\.?\d+" anywhere in the text.
std::optional<double> ParseFirstNumericValueIfPresent(std::string_view text);
double ParseFirstNumericValue(std::string_view text);
// "30 Days" -> 30; one to three digits above zero, optionally followed by "day"/"days".
std::optional<int64_t> ParseCreditDays(std::string_view text);
// "20240229" or "1-Apr-24" -> "YYYY-MM-DD"; anything else "".
std::string ParseTallyDate(std::string_view text);
// Any date form Tally or a person writes -> "01-Apr-2024", the form request variables take.
[[nodiscard]] Result<std::string> FormatTallyRequestDate(std::string_view text);
// The same date as "YYYY-MM-DD", or nothing when FormatTallyRequestDate cannot read it.
std::optional<std::string> RequestDateAsIso(std::string_view text);

// Escapes text placed inside request elements.
std::string EscapeXml(std::string_view text);

}  // namespace brenvault::tally
