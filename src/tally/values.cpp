/*
 * Converts between the texts Tally uses and plain values: numbers, yes/no flags, dates and escaped
 * XML. The date readers each try one layout and pass through ValidDate, so the formatting
 * functions get only real calendar dates. Number parsing comes in a strict kind, where the whole
 * text must be a number, and a lenient kind that picks the first number out of a longer text.
 * Functions returning an optional report unreadable input as empty, while the others fall back to
 * zero or an empty string, which callers can't tell from a real zero or a missing text. No
 * function keeps state.
 */
#include "tally/values.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/text.h"

namespace brenvault::tally {
namespace {

// Serves both directions: MonthNumber searches it ignoring case, and FormatTallyRequestDate
// indexes it with month minus one.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Ymd {
  int year;
  int month;
  int day;
};

// Checks month lengths and leap years too: 29 February passes for 2024 and fails for 2023. The
// month lookup in FormatTallyRequestDate relies on this to stay within the table.
bool ValidDate(const Ymd& d) {
  return std::chrono::year_month_day(std::chrono::year(d.year),
                                     std::chrono::month(static_cast<unsigned>(d.month)),
                                     std::chrono::day(static_cast<unsigned>(d.day)))
      .ok();
}

// Accepts digits only, with no sign or space. There is no overflow check, so callers limit the
// length first; here that is four digits at most.
std::optional<int> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<int> MonthNumber(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualsIgnoreCase(text, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// The length test comes first, so the fixed positions below exist.
std::optional<Ymd> ReadCompact(std::string_view text) {  // YYYYMMDD
  if (text.size() != 8) return std::nullopt;
  const auto y = Digits(text.substr(0, 4)), m = Digits(text.substr(4, 2)), d = Digits(text.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  Ymd date{*y, *m, *d};
  return ValidDate(date) ? std::optional(date) : std::nullopt;
}

std::optional<Ymd> ReadIso(std::string_view text) {  // YYYY-MM-DD
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = Digits(text.substr(0, 4)), m = Digits(text.substr(5, 2)), d = Digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  Ymd date{*y, *m, *d};
  return ValidDate(date) ? std::optional(date) : std::nullopt;
}

// D-Mon-Y with the allowed digit counts for day and year.
std::optional<Ymd> ReadDayMonthYear(std::string_view text, size_t min_day, size_t max_day,
                                    size_t year_digits) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view day_text = text.substr(0, first);
  const std::string_view month_text = text.substr(first + 1, second - first - 1);
  const std::string_view year_text = text.substr(second + 1);
  // Checking the lengths here also bounds what Digits has to hold. A third dash ends up in the
  // year text, where it fails as a non-digit.
  if (day_text.size() < min_day || day_text.size() > max_day || year_text.size() != year_digits)
    return std::nullopt;
  const auto d = Digits(day_text), y = Digits(year_text);
  const auto m = MonthNumber(month_text);
  if (!d || !y || !m) return std::nullopt;
  int year = *y;
  // Two-digit years pivot at 69: "69" means 1969 and "68" means 2068.
  if (year_digits == 2) year += year >= 69 ? 1900 : 2000;
  Ymd date{year, *m, *d};
  return ValidDate(date) ? std::optional(date) : std::nullopt;
}

std::string IsoText(const Ymd& d) {
  // Hand-made: dates are formatted for every voucher and a printf here shows in profiles.
  std::string text = "0000-00-00";
  int year = d.year;
  // Fills the year from its last digit to its first, leaving zeros in front of a short year. Four
  // places suffice because the readers accept at most four year digits.
  for (int i = 3; i >= 0; --i, year /= 10) text[static_cast<size_t>(i)] = static_cast<char>('0' + year % 10);
  text[5] = static_cast<char>('0' + d.month / 10);
  text[6] = static_cast<char>('0' + d.month % 10);
  text[8] = static_cast<char>('0' + d.day / 10);
  text[9] = static_cast<char>('0' + d.day % 10);
  return text;
}

// Tries the layouts in turn; a text that fits none gives an empty result. FormatTallyRequestDate
// and RequestDateAsIso both use it, so they accept exactly the same dates.
std::optional<Ymd> ReadRequestDate(std::string_view text) {
  if (auto d = ReadCompact(text)) return d;
  if (auto d = ReadIso(text)) return d;
  if (auto d = ReadDayMonthYear(text, 2, 2, 4)) return d;
  if (auto d = ReadDayMonthYear(text, 1, 2, 4)) return d;
  if (auto d = ReadDayMonthYear(text, 2, 2, 2)) return d;
  return ReadDayMonthYear(text, 1, 1, 2);
}

// Reads a whole text as a decimal floating-point number: sign, digits, fraction, exponent.
std::optional<double> ReadDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  // One sign at most: "+-5" is not a number.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (body.front() == '-' && text.front() == '+'))
    return std::nullopt;
  // Only plain decimal syntax: no "inf", "nan" or hexadecimal forms.
  for (const char c : body) {
    if (!(IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Leftover characters fail the whole text, as does a number outside the range of a double.
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace

bool IsYes(std::string_view text) { return EqualsIgnoreCase(TrimSpace(text), "Yes"); }

// Differs from IsYes only in not trimming: "YES" passes, " Yes" does not.
bool IsExactlyYes(std::string_view text) { return EqualsIgnoreCase(text, "Yes"); }

// The whole trimmed text must be one integer: "+12" gives 12, while "12 Nos" and values beyond 64
// bits give an empty result.
std::optional<int64_t> ParseTallyInt64(std::string_view text) {
  text = TrimSpace(text);
  // One sign at most: "+-5" is not a number.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t ParseTallyInt64OrZero(std::string_view text) { return ParseTallyInt64(text).value_or(0); }

// Drops commas and rupee signs, then needs the rest to be a plain number: "₹1,23,456.50" becomes
// "123456.50" and so 123456.5. Empty and unreadable texts both give 0.
double ParseBalance(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return 0;
  std::string cleaned;
  cleaned.reserve(text.size());
  static constexpr std::string_view kRupee = "\xE2\x82\xB9";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') continue;
    if (text.substr(i, kRupee.size()) == kRupee) {
      // The sign is three bytes long in UTF-8; the loop's own step skips the last of them.
      i += kRupee.size() - 1;
      continue;
    }
    cleaned += text[i];
  }
  // Trimmed again because removing a rupee sign can leave a space in front, as in "₹ 500".
  return ReadDecimal(TrimSpace(cleaned)).value_or(0);
}

// Zero, negative and unreadable texts all count as no value.
std::optional<double> PositiveBalance(std::string_view text) {
  const double value = ParseBalance(text);
  return value > 0 ? std::optional(value) : std::nullopt;
}

double ParseStockValue(std::string_view text) { return std::abs(ParseBalance(text)); }

// Finds a number inside other text: "12.50/Nos" gives 12.5 and "abc-5" gives -5.
std::optional<double> ParseFirstNumericValueIfPresent(std::string_view text) {
  text = TrimSpace(text);
  // Leftmost match of [-+]?\d*\.?\d+ : find the first digit that can end such a match, then
  // extend backwards to its point and sign the way the regular expression would.
  for (size_t start = 0; start < text.size(); ++start) {
    size_t pos = start;
    if (text[pos] == '-' || text[pos] == '+') ++pos;
    size_t digits_start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    const size_t int_digits = pos - digits_start;
    // A point belongs to the number only when a digit follows: "5." reads as 5, ".5" as 0.5.
    if (pos < text.size() && text[pos] == '.' && pos + 1 < text.size() && IsDigit(text[pos + 1])) {
      ++pos;
      while (pos < text.size() && IsDigit(text[pos])) ++pos;
    } else if (int_digits == 0) {
      continue;
    }
    double value = 0;
    std::string_view number = text.substr(start, pos - start);
    if (number.front() == '+') number.remove_prefix(1);
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
  }
  return std::nullopt;
}

double ParseFirstNumericValue(std::string_view text) {
  return ParseFirstNumericValueIfPresent(text).value_or(0);
}

// Accepts one to three digits, alone or followed by "day" or "days" in any case, with or without
// space between: "30 Days" and "30days" give 30. Zero, four digits or any other word give an empty
// result.
std::optional<int64_t> ParseCreditDays(std::string_view text) {
  std::string lower(TrimSpace(text));
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t digits = 0;
  while (digits < lower.size() && IsDigit(lower[digits])) ++digits;
  if (digits == 0 || digits > 3) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(digits);
  while (const size_t space = LeadingSpaceLength(rest)) rest.remove_prefix(space);
  if (!(rest.empty() || rest == "day" || rest == "days")) return std::nullopt;
  const int value = *Digits(std::string_view(lower).substr(0, digits));
  return value > 0 ? std::optional<int64_t>(value) : std::nullopt;
}

// Joins all digits, ignoring everything between them, and keeps the last nine: "INV/2024/007"
// gives 2024007 and "12345678901" gives 345678901. Taking the remainder at each step keeps long
// numbers from overflowing.
int64_t VoucherNumberValue(std::string_view number) {
  int64_t value = 0;
  for (const char c : number) {
    if (c >= '0' && c <= '9') value = (value * 10 + (c - '0')) % 1000000000;
  }
  return value;
}

// Reads "20240401" and "1-Apr-24", both giving "2024-04-01"; other layouts and impossible dates
// give "".
std::string ParseTallyDate(std::string_view text) {
  text = TrimSpace(text);
  if (auto d = ReadCompact(text)) return IsoText(*d);
  if (auto d = ReadDayMonthYear(text, 1, 2, 2)) return IsoText(*d);
  return "";
}

Result<std::string> FormatTallyRequestDate(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Error("empty date", ErrorCode::kInvalidInput);
  const auto date = ReadRequestDate(text);
  if (!date) return Error("expected YYYYMMDD, YYYY-MM-DD, or dd-Mmm-yyyy", ErrorCode::kInvalidInput);
  return FormatPrintf("%02d-%s-%04d", date->day, kMonths[static_cast<size_t>(date->month - 1)], date->year);
}

std::optional<std::string> RequestDateAsIso(std::string_view text) {
  const auto date = ReadRequestDate(TrimSpace(text));
  if (!date) return std::nullopt;
  return IsoText(*date);
}

// The result fits both element text and quoted attribute values. Tabs and line breaks become
// character references because an XML parser would otherwise normalize them in attributes.
std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\t':
          out += "&#x9;";
          break;
        case '\n':
          out += "&#xA;";
          break;
        case '\r':
          out += "&#xD;";
          break;
        default:
          // XML 1.0 forbids the remaining control characters even as references, so each becomes
          // U+FFFD.
          if (c < 0x20) {
            out += "\xEF\xBF\xBD";
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a valid multi-byte character; anything else, and U+FFFE/U+FFFF, becomes U+FFFD.
    size_t length = 0;
    unsigned code = 0;
    // The first byte gives the length and the top bits of the code. Starting at C2 leaves out C0
    // and C1, which could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07;
    }
    // The length is compared with what is left before the loop reads on, so a character cut off at
    // the end is not read past the text.
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      // Each following byte adds six bits: E2 82 B9 goes 0x2, 0x82, 0x20B9.
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects codes written in more bytes than they need, surrogate halves, and values above the
    // Unicode range.
    valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
            !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
    if (!valid) {
      out += "\xEF\xBF\xBD";  // one replacement per invalid byte
      ++i;
      continue;
    }
    // A well-formed character XML does not allow is replaced whole.
    out += code == 0xFFFE || code == 0xFFFF ? std::string_view("\xEF\xBF\xBD") : text.substr(i, length);
    i += length;
  }
  return out;
}

}  // namespace brenvault::tally
