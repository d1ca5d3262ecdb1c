/*
 * Checks the converters that turn Tally's answer text into integers, amounts, day counts and
 * dates, and the two that work the other way, writing request dates and escaped XML. Most tests
 * walk a table of inputs and expected results and print the input on a mismatch, so a failing row
 * names itself. The tables also fix how each converter reports text it can't use: nullopt, zero,
 * an empty string or an error. The tests share no state, so rows can be added or moved freely.
 */
#include "tally/values.h"

#include <gtest/gtest.h>

namespace brenvault::tally {
namespace {

TEST(TallyValuesTest, Integers) {
  // The whole text must be an integer once the space around it is trimmed, and that space includes
  // the UTF-8 no-break space (C2 A0) and ideographic space (E3 80 80). One sign is taken, so "+5"
  // gives 5 but "++1" gives nothing. One past INT64_MAX gives nullopt instead of wrapping. The
  // literal is split before "12" because a hex escape takes in all hex digits that follow it.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {{"42", 42},
                                                                  {" -7 ", -7},
                                                                  {"+5", 5},
                                                                  {"", std::nullopt},
                                                                  {"4.0", std::nullopt},
                                                                  {"++1", std::nullopt},
                                                                  {"+-5", std::nullopt},
                                                                  {"\xC2\xA0"
                                                                   "12\xE3\x80\x80",
                                                                   12},
                                                                  {"12a", std::nullopt},
                                                                  {"9223372036854775807", INT64_MAX},
                                                                  {"9223372036854775808", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseTallyInt64(text), expected) << text;
  // Unreadable text becomes 0 here, so a caller that must tell it from a real zero needs the
  // optional form.
  EXPECT_EQ(ParseTallyInt64OrZero("junk"), 0);
}

TEST(TallyValuesTest, Balances) {
  // Commas are dropped however they group the digits, so 1,23,456.50 reads as 123456.5, and a
  // leading rupee sign (E2 82 B9) is skipped with the space after it. The rest must be a number in
  // full: a trailing "Dr" or a space between sign and digits gives 0, not a partial amount. "inf"
  // and "NaN" give 0 too, although the exponent form 1e3 is read.
  const std::pair<const char*, double> cases[] = {{"1,23,456.50", 123456.5},
                                                  {"\xE2\x82\xB9 -1,000", -1000},
                                                  {"- 1000", 0},
                                                  {"500.00 Dr", 0},
                                                  {"", 0},
                                                  {"  -2,250.50 ", -2250.5},
                                                  {"1e3", 1000},
                                                  {"+12", 12},
                                                  {"inf", 0},
                                                  {"NaN", 0},
                                                  {".5", 0.5},
                                                  {"Cr", 0},
                                                  {"+-5", 0},
                                                  {"\xE2\x82\xB9\xC2\xA0"
                                                   "1,000.50",
                                                   1000.5},
                                                  {"\xC2\xA0"
                                                   "-2,250.50\xC2\xA0",
                                                   -2250.5}};
  for (const auto& [text, expected] : cases) EXPECT_DOUBLE_EQ(ParseBalance(text), expected) << text;
  // Zero and negative amounts both count as no balance, so a value that is present is above zero.
  EXPECT_EQ(PositiveBalance("0"), std::nullopt);
  EXPECT_EQ(PositiveBalance("-100"), std::nullopt);
  EXPECT_EQ(PositiveBalance("50,000.00"), 50000);
  // Stock values lose their sign: -12,500.00 comes back as 12500.
  EXPECT_DOUBLE_EQ(ParseStockValue("-12,500.00"), 12500);
}

TEST(TallyValuesTest, FirstNumericValue) {
  // Unlike ParseBalance, this takes the first number anywhere in the text and ignores what
  // follows. A comma ends the number, so "1,250 Nos" gives 1, not 1250, and so does a second
  // point, so "1.2.3" gives 1.2. The sign directly before the digits belongs to the number, even
  // after a letter or another sign.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1,250 Nos", 1}, {"12.5 kg", 12.5}, {"-3 Nos", -3},      {"abc", std::nullopt}, {"", std::nullopt},
      {".5 kg", 0.5},   {"Nos 12", 12},    {"250.00/Nos", 250}, {"a-5", -5},           {"--5", -5},
      {"5.x", 5},       {"1.2.3", 1.2},    {"+.5", 0.5},        {"-", std::nullopt}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ParseFirstNumericValueIfPresent(text), expected) << text;
  EXPECT_EQ(ParseFirstNumericValue("none"), 0);
}

TEST(TallyValuesTest, CreditDays) {
  // A bare number or one followed by "day" or "days" in either case is accepted, with or without a
  // space. Zero and 1000 are out of range and give nullopt, as does an unknown unit such as "30
  // d".
  const std::pair<const char*, std::optional<int64_t>> cases[] = {{"30 Days", 30},
                                                                  {"45", 45},
                                                                  {"1 day", 1},
                                                                  {"7DAYS", 7},
                                                                  {"0", std::nullopt},
                                                                  {"1000", std::nullopt},
                                                                  {"30 d", std::nullopt},
                                                                  {"", std::nullopt},
                                                                  {" 60 days ", 60},
                                                                  {"days", std::nullopt},
                                                                  {"30\xC2\xA0"
                                                                   "days",
                                                                   30}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseCreditDays(text), expected) << text;
}

TEST(TallyValuesTest, TallyDates) {
  // Only YYYYMMDD and d-Mmm-yy are read; an ISO date or a four-digit year after the month name
  // gives an empty string. Days are checked against the calendar, so 29 February passes in 2024
  // but not in 2023. Two-digit years turn over between 68 and 69: 68 is 2068 and 69 is 1969.
  const std::pair<const char*, const char*> cases[] = {{"20240229", "2024-02-29"},
                                                       {"20230229", ""},
                                                       {"5-jan-24", "2024-01-05"},
                                                       {"2024-01-05", ""},
                                                       {"1-Apr-24", "2024-04-01"},
                                                       {"31-Apr-24", ""},
                                                       {"15-Mar-69", "1969-03-15"},
                                                       {"15-Mar-68", "2068-03-15"},
                                                       {"05-JAN-24", "2024-01-05"},
                                                       {"1-Apr-2024", ""},
                                                       {"", ""},
                                                       {" 20240401 ", "2024-04-01"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseTallyDate(text), expected) << text;
}

TEST(TallyValuesTest, RequestDates) {
  for (const char* text : {"2024-04-01", "20240401", "1-apr-2024", "01-Apr-2024", "1-Apr-24", "01-APR-24"}) {
    // The "?" fallback turns a refused date into an ordinary mismatch, so the loop still reaches
    // the remaining spellings.
    EXPECT_EQ(FormatTallyRequestDate(text).value_or("?"), "01-Apr-2024") << text;
  }
  EXPECT_EQ(FormatTallyRequestDate("").error().Text(), "empty date");
  // A date of the right shape with an impossible month or day gets the same error as an unknown
  // format; only empty text has its own.
  for (const char* bad : {"April 1", "2024-13-01", "32-Jan-2024", "2024/04/01"}) {
    EXPECT_EQ(FormatTallyRequestDate(bad).error().Text(), "expected YYYYMMDD, YYYY-MM-DD, or dd-Mmm-yyyy")
        << bad;
  }
}

TEST(TallyValuesTest, EscapeXml) {
  EXPECT_EQ(EscapeXml("A&B <Pvt> Ltd's"), "A&amp;B &lt;Pvt&gt; Ltd&#39;s");
  // Tab, line feed and carriage return are written as references because an XML parser turns the
  // raw characters into spaces inside attribute values.
  EXPECT_EQ(EscapeXml("\"q\"\t\n\r"), "&#34;q&#34;&#x9;&#xA;&#xD;");
  // Three things XML can't carry each become one U+FFFD (EF BF BD): a control character, a byte
  // that isn't UTF-8, and U+FFFF, which is well-formed UTF-8 but no XML character.
  EXPECT_EQ(EscapeXml(std::string("a\x01"
                                  "b\xFF"
                                  "c\xEF\xBF\xBF",
                                  8)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(EscapeXml("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace brenvault::tally
