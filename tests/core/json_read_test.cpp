/*
 * Tests the JSON reading helpers at their limits: integer fields have to be whole and fit 64
 * signed bits, and documents may nest 64 levels deep.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

namespace brenvault {
namespace {

TEST(FieldReaderTest, IntegersMustFitSixtyFourSignedBits) {
  struct Case {
    const char* body;
    bool ok;
    int64_t value;
  };
  // A value may be written as a decimal if it is whole, so 3.0 reads as 3 and 2.5 fails.
  // 9.223372036854775808e18 is exactly 2^63, one more than INT64_MAX, and must be refused before
  // it is converted. Field names match regardless of case, and null reads as zero without an
  // error.
  const Case cases[] = {
      {R"({"n":42})", true, 42},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":3.0})", true, 3},
      {R"({"N":7})", true, 7},
      {R"({"n":null})", true, 0},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":1.11111e+80})", false, 0},
      {R"({"n":-1e19})", false, 0},
      {R"({"n":9.223372036854775808e18})", false, 0},
      {R"({"n":2.5})", false, 0},
      {R"({"n":"5"})", false, 0},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJsonBody(c.body);
    ASSERT_TRUE(parsed.ok()) << c.body;
    int64_t value = 0;
    // The outcome of Int is reported by Done, so the status has to be taken from there.
    const Status read = FieldReader(*parsed).Int("n", value).Done();
    EXPECT_EQ(read.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.body;
    }
  }
}

// The nesting limit is exactly 64: a document that deep reads, one level more is refused before any
// parser sees it; brackets inside strings and escaped quotes do not count.
TEST(JsonDepthTest, SixtyFourLevelsReadAndSixtyFiveAreRefused) {
  const auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(CheckJsonDepth(nested(64, '[', ']')).ok());
  EXPECT_FALSE(CheckJsonDepth(nested(65, '[', ']')).ok());
  EXPECT_FALSE(ParseJsonBounded(nested(64, '[', ']')).is_discarded());
  EXPECT_TRUE(ParseJsonBounded(nested(65, '[', ']')).is_discarded());
  std::string objects;
  // Objects count as levels just as arrays do: 65 of them around a single 0 are one too many.
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "0" + std::string(65, '}');
  EXPECT_TRUE(ParseJsonBounded(objects).is_discarded());
  EXPECT_FALSE(ParseJsonBounded("[\"" + std::string(200, '[') + "\\\"\"]").is_discarded())
      << "brackets in a string, and an escaped quote, are text";
}

}  // namespace
}  // namespace brenvault
