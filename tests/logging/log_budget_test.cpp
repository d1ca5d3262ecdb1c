// What outsiders can make the service log is bounded: a few lines of each kind a second, and the
// next line written says how many were held back.
#include "logging/log_budget.h"

#include <gtest/gtest.h>

namespace brenvault {
namespace {

using std::chrono::milliseconds;

TEST(LogBudgetTest, AFloodWritesAFewLinesASecondAndCountsTheRest) {
  LogBudget budget(5);
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int64_t dropped = -1;
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    if (budget.Take("no channel proof", start + milliseconds(i / 2), dropped)) ++written;
  }
  EXPECT_EQ(written, 5) << "within one second";
  ASSERT_TRUE(budget.Take("another reason", start + milliseconds(10), dropped)) << "each kind has its own";
  EXPECT_EQ(dropped, 0);
  ASSERT_TRUE(budget.Take("no channel proof", start + milliseconds(1000), dropped));
  EXPECT_EQ(dropped, 995) << "the next line written says how many were held back";
  ASSERT_TRUE(budget.Take("no channel proof", start + milliseconds(1001), dropped));
  EXPECT_EQ(dropped, 0);
}

TEST(LogBudgetTest, ExcerptsKeepTheStartAndTheLength) {
  EXPECT_EQ(LogExcerpt("GET_STATUS"), "GET_STATUS");
  EXPECT_EQ(LogExcerpt(std::string(900000, 'x')), std::string(64, 'x') + "... (900000 bytes)");
  // "é" is two bytes: the cut never splits it.
  EXPECT_EQ(LogExcerpt("ab\xC3\xA9", 3), "ab... (4 bytes)");
}

}  // namespace
}  // namespace brenvault
