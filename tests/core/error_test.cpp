/*
 * Pins how Error chains contexts and codes through Wrap, and how Result and Status hold either a
 * success or an Error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace brenvault {
namespace {

TEST(ErrorTest, WrappingJoinsContextsAndKeepsTheCauseInspectable) {
  const Error cause("connection refused", ErrorCode::kTimeout);
  // Each Wrap puts its text in front, so the context added last is the first one read.
  const Error wrapped = cause.Wrap("post request").Wrap("failed to fetch Tally companies");

  EXPECT_EQ(wrapped.Text(), "failed to fetch Tally companies: post request: connection refused");
  EXPECT_EQ(wrapped.Context(), "failed to fetch Tally companies");
  EXPECT_EQ(wrapped.Innermost().Text(), "connection refused");
  // The code was given to the innermost error alone, yet it must be seen through both wraps.
  EXPECT_TRUE(wrapped.Is(ErrorCode::kTimeout));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "post request: connection refused");
}

TEST(ResultTest, CarriesEitherAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);

  Status failed = Error("broken");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(Ok().ok());
}

}  // namespace
}  // namespace brenvault
