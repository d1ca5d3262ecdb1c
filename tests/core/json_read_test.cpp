/*
 * Passes small JSON bodies through ParseJsonBody and FieldReader to pin which numbers Int takes
 * into an int64_t and which make Done return a failure.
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
  // 9223372036854775807 is the largest value taken and one more is refused; 3.0 counts as whole
  // but 2.5 does not. The key N matches n, and null passes with value left at 0.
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
    const Status read = FieldReader(*parsed).Int("n", value).Done();
    EXPECT_EQ(read.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.body;
    }
  }
}

}  // namespace
}  // namespace brenvault
