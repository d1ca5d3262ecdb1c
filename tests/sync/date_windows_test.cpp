#include "sync/date_windows.h"

#include <gtest/gtest.h>

#include "support/capturing_sink.h"
#include "support/fake_clock.h"
#include "sync/category_sync.h"

namespace brenvault::sync {
namespace {

using namespace std::chrono;

SystemTime Utc(const char* text) { return *ParseRfc3339(text); }

TEST(DateRangeTest, TheFirstUsableInstantDecides) {
  const SystemTime now = Utc("2026-12-14T05:00:00Z");
  struct Case {
    const char* last_checked;
    const char* last_sync_at;
    const char* backend;
    const char* from;
    const char* source;
  };
  const Case cases[] = {
      {"2026-12-14T01:10:00Z", "", "", "20261213", "lastChecked"},
      {"", "2026-12-13T09:00:00Z", "", "20261212", "lastSyncAt"},
      {"2027-01-01T00:00:00Z", "garbage", "2026-12-10T23:30:00.5+05:30", "20261209", "backendLastSyncAt"},
      {"", "", "", "20261114", "fallback30Days"},
  };
  for (const Case& c : cases) {
    const VoucherDateRange range = ComputeVoucherDateRange(now, c.last_checked, c.last_sync_at, c.backend);
    EXPECT_EQ(range.from, c.from) << c.source;
    EXPECT_EQ(range.to, "20261214");
    EXPECT_EQ(range.source, c.source);
  }
  EXPECT_EQ(ParseSyncTimestamp("").error().Text(), "empty timestamp");
  EXPECT_EQ(ParseSyncTimestamp("soon").error().Text(), "invalid timestamp format: \"soon\"");
}

TEST(DateWindowsTest, MonthlyWindowsNeverSpanTwoMonths) {
  auto windows = MonthlyVoucherDateWindows("20240115", "20240310");
  ASSERT_TRUE(windows.ok());
  ASSERT_EQ(windows->size(), 3u);
  EXPECT_EQ((*windows)[0].FromDate() + "-" + (*windows)[0].ToDate(), "20240115-20240131");
  EXPECT_EQ((*windows)[1].FromDate() + "-" + (*windows)[1].ToDate(), "20240201-20240229");
  EXPECT_EQ((*windows)[2].FromDate() + "-" + (*windows)[2].ToDate(), "20240301-20240310");
  EXPECT_EQ(MonthlyVoucherDateWindows("20240105", "20240105")->size(), 1u);
  EXPECT_EQ(MonthlyVoucherDateWindows("20000101", "20261231")->size(), 324u);
  EXPECT_EQ(MonthlyVoucherDateWindows("20240105", "20240104").error().Text(),
            "initial voucher date range is inverted: from 20240105 to 20240104");
  EXPECT_TRUE(MonthlyVoucherDateWindows("2024-01-05", "20240104")
                  .error()
                  .Text()
                  .starts_with("invalid initial voucher from date: expected YYYYMMDD date \"2024-01-05\": "));

  const VoucherDateWindow month{*ParseVoucherWindowDate("20240101"), *ParseVoucherWindowDate("20240131")};
  const auto [left, right] = SplitVoucherDateWindow(month);
  EXPECT_EQ(left.ToDate(), "20240116");
  EXPECT_EQ(right.FromDate(), "20240117");
}

TEST(DateWindowsTest, FailingWindowsSplitDownToOneDay) {
  auto log = std::make_shared<testing::CapturingSink>();
  // Tally fails for any range longer than 5 days, and always on 20240110.
  const WindowFetch fetch = [&](const std::string&, const std::string& from,
                                const std::string& to) -> Result<std::vector<tally::Voucher>> {
    const auto days = (*ParseVoucherWindowDate(to) - *ParseVoucherWindowDate(from)).count() + 1;
    if (days > 5) return Error("memory exhausted");
    std::vector<tally::Voucher> vouchers(1);
    vouchers[0].date = from;
    return vouchers;
  };
  auto vouchers =
      FetchInitialVouchersChunked("Acme", "20240101", "20240131", fetch, testing::CapturingLogger(log));
  ASSERT_TRUE(vouchers.ok());
  EXPECT_EQ(vouchers->front().date, "20240101");
  EXPECT_GT(log->Count("[BULK] Initial voucher range failed; splitting"), 0u);

  const WindowFetch broken = [](const std::string&, const std::string&,
                                const std::string&) -> Result<std::vector<tally::Voucher>> {
    return Error("connection refused");
  };
  auto failed =
      FetchInitialVouchersChunked("Acme", "20240101", "20240131", broken, testing::CapturingLogger(log));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().Text(),
      "failed to fetch initial vouchers for company \"Acme\" from 20240101 to 20240101: connection refused");
}

TEST(FinancialYearTest, AprilToMarch) {
  testing::ScopedTimeZone zone("UTC0");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2027-03-31T12:00:00Z", "2026-04-01", "2027-03-31"},
      {"2027-04-01T12:00:00Z", "2027-04-01", "2028-03-31"},
      {"2027-01-15T12:00:00Z", "2026-04-01", "2027-03-31"}};
  for (const auto& [now, from, to] : cases) {
    EXPECT_EQ(CurrentFinancialYearReportRange(Utc(now)), std::make_pair(std::string(from), std::string(to)))
        << now;
  }
}

}  // namespace
}  // namespace brenvault::sync
