/*
 * Checks how a voucher history is cut into date ranges for fetching: where an incremental range
 * starts, how months and halves divide a long one, and how window lengths follow the number of
 * vouchers a day. The simple cases compare returned dates and error texts. The streaming cases
 * pass fetch callbacks that read from an in-memory set of books, which refuses answers above a
 * limit; the stream hands windows back, and their GUIDs are compared with the books in order, so a
 * lost, repeated or misplaced voucher shows. The books also tally refusals and their largest
 * answer, and these tallies must be reset between runs that are judged separately.
 */
#include "sync/date_windows.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "support/capturing_sink.h"
#include "support/time_zone.h"
#include "sync/category_sync.h"

namespace brenvault::sync {
namespace {

using namespace std::chrono;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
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
  // The range starts one day before the chosen instant: 2026-12-14T01:10Z gives 20261213. In the
  // third row a last check later than now and an unparsable sync time are both passed over;
  // 23:30:00.5+05:30 is 18:00:00.5 UTC, still 10 December, so the range starts on the 9th. With
  // nothing usable it starts exactly 30 days before now, on 14 November, without the extra day.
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
  // Empty text has an error of its own, while other unreadable text is quoted back in the message.
  EXPECT_EQ(ParseSyncTimestamp("").error().Text(), "empty timestamp");
  EXPECT_EQ(ParseSyncTimestamp("soon").error().Text(), "invalid timestamp format: \"soon\"");
}

TEST(DateWindowsTest, MonthlyWindowsNeverSpanTwoMonths) {
  // Both ends are inclusive, and the first and last windows are clipped to the range asked for.
  // The middle one ends on the 29th because 2024 is a leap year.
  auto windows = MonthlyVoucherDateWindows("20240115", "20240310");
  ASSERT_TRUE(windows.ok());
  ASSERT_EQ(windows->size(), 3u);
  EXPECT_EQ((*windows)[0].FromDate() + "-" + (*windows)[0].ToDate(), "20240115-20240131");
  EXPECT_EQ((*windows)[1].FromDate() + "-" + (*windows)[1].ToDate(), "20240201-20240229");
  EXPECT_EQ((*windows)[2].FromDate() + "-" + (*windows)[2].ToDate(), "20240301-20240310");
  EXPECT_EQ(MonthlyVoucherDateWindows("20240105", "20240105")->size(), 1u);
  // 2000 to 2026 is 27 calendar years, and 27 times 12 months makes 324 windows.
  EXPECT_EQ(MonthlyVoucherDateWindows("20000101", "20261231")->size(), 324u);
  // A start one day after the end is an error rather than an empty list, while equal dates, as
  // above, give one window of one day.
  EXPECT_EQ(MonthlyVoucherDateWindows("20240105", "20240104").error().Text(),
            "initial voucher date range is inverted: from 20240105 to 20240104");
  // The malformed start date is reported first, before the order of the two dates matters. Only
  // the beginning of the text is compared, which leaves the parser's own reason after the colon
  // free to vary.
  EXPECT_TRUE(MonthlyVoucherDateWindows("2024-01-05", "20240104")
                  .error()
                  .Text()
                  .starts_with("invalid initial voucher from date: expected YYYYMMDD date \"2024-01-05\": "));

  // The odd day goes to the left half: 31 days become 16 (1 to 16) and 15 (17 to 31), with no day
  // shared or skipped.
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
    // Both dates belong to the range, hence the added 1: from the 1st to the 5th is five days and
    // still succeeds. January therefore has to be halved repeatedly, 31 to 16 to 8 to 4 on the
    // left side, before an answer comes back.
    const auto days = (*ParseVoucherWindowDate(to) - *ParseVoucherWindowDate(from)).count() + 1;
    if (days > 5) return Error("memory exhausted");
    // A single voucher dated at the window's start marks which window produced it, so the front of
    // the result shows that the earliest window comes first.
    std::vector<tally::Voucher> vouchers(1);
    vouchers[0].date = from;
    return vouchers;
  };
  auto vouchers =
      FetchInitialVouchersChunked("Acme", "20240101", "20240131", fetch, testing::CapturingLogger(log));
  ASSERT_TRUE(vouchers.ok());
  EXPECT_EQ(vouchers->front().date, "20240101");
  EXPECT_GT(log->Count("[BULK] Initial voucher range failed; splitting"), 0u);

  // The error does not depend on the range, so halving cannot help and has to end at a single day.
  // The left half is tried first, which is why the final message names 20240101 as both ends and
  // carries the last cause.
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

// A skewed company as Tally holds it: a few vouchers a day for a year, then 6,000 a day for ten days
// (alteration IDs in entry order), and a Tally that runs out of memory above 5,000 vouchers an answer.
struct SkewedBooks {
  std::vector<tally::Voucher> vouchers;  // in date order
  // Counts only answers that were given; a refused one raises failures instead.
  size_t largest_answer = 0;
  size_t failures = 0;
  size_t answer_limit = 5000;  // SIZE_MAX: a Tally with memory to spare, which answers whatever is asked

  // Alteration IDs run from 1 without gaps, and the GUID is the same number as text. The 365 quiet
  // days hold 1,095 vouchers and the ten busy ones 60,000, so the highest ID is 61,095. The busy
  // days run from 20240331 to 20240409, since this year contains 29 February.
  SkewedBooks() {
    const sys_days start = *ParseVoucherWindowDate("20230401");
    for (int day = 0; day < 375; ++day) {
      const int count = day < 365 ? 3 : 6000;
      for (int i = 0; i < count; ++i) {
        tally::Voucher voucher;
        voucher.date = CompactDate(start + days(day));
        voucher.alter_id = static_cast<int64_t>(vouchers.size()) + 1;
        voucher.tally_guid = std::to_string(voucher.alter_id);
        vouchers.push_back(std::move(voucher));
      }
    }
  }
  // Dates are inclusive at both ends and compare correctly as text because they are YYYYMMDD. The
  // ID range excludes above and includes up_to, so consecutive parts can share a bound without
  // repeating or losing a voucher.
  Result<std::vector<tally::Voucher>> Answer(const std::string& from, const std::string& to, int64_t above,
                                             std::optional<int64_t> up_to) {
    std::vector<tally::Voucher> answer;
    for (const tally::Voucher& v : vouchers) {
      if (v.date >= from && v.date <= to && v.alter_id > above && (!up_to || v.alter_id <= *up_to))
        answer.push_back(v);
    }
    if (answer.size() > answer_limit) {
      ++failures;
      return Error("Tally closed the connection");
    }
    largest_answer = std::max(largest_answer, answer.size());
    return answer;
  }
};

TEST(DateWindowsTest, SizedWindowsFollowTheDensityAndSplitABusyDayByAlterationID) {
  auto log = std::make_shared<testing::CapturingSink>();
  SkewedBooks books;
  const WindowFetch fetch = [&](const std::string&, const std::string& from, const std::string& to) {
    return books.Answer(from, to, 0, std::nullopt);
  };
  // The day fetch reads one date within an ID range, which is the only way to divide a busy day
  // further: 6,000 vouchers on one date exceed the limit of 5,000 and no date split can reduce
  // them.
  VoucherWindowSizing sizing;
  sizing.target_vouchers = 2000;
  sizing.highest_alter_id = static_cast<int64_t>(books.vouchers.size());
  sizing.day_fetch = [&](const std::string&, const std::string& day, int64_t above,
                         std::optional<int64_t> up_to) { return books.Answer(day, day, above, up_to); };
  std::vector<std::string> received;
  // The whole history, each voucher's GUID in the order it arrived.
  const auto stream_all = [&] {
    // The lambda holds sizing and received by reference, so later changes to sizing apply to the
    // next call, and clearing here keeps one run's GUIDs out of the next.
    received.clear();
    return StreamInitialVouchersSized(
        "Acme", "20230401", books.vouchers.back().date, fetch, testing::CapturingLogger(log),
        [&](std::vector<tally::Voucher>&& window) {
          for (const auto& v : window) received.push_back(v.tally_guid);
        },
        sizing);
  };
  ASSERT_TRUE(stream_all().ok());
  std::vector<std::string> expected;
  for (const auto& v : books.vouchers) expected.push_back(v.tally_guid);
  EXPECT_EQ(received, expected) << "every voucher once, in date order";
  EXPECT_LE(books.largest_answer, 5000u);
  // One day a window would take 365 requests for the quiet year alone, so this bound holds only if
  // quiet windows grow.
  EXPECT_LE(log->Count("[BULK] Initial voucher window completed"), 80u) << "a quiet year takes few requests";
  EXPECT_GT(log->Count("[BULK] Initial voucher day failed; splitting by alteration ID"), 0u);

  // With each busy day's alteration IDs from a light scan, the days are read in parts of the target
  // at once: only the first busy window fails, not every busy day.
  const size_t blind_failures = books.failures;
  // The first run's count is saved above before this reset; without it the second run's failures
  // would be added to the first's and the comparison below would mean nothing.
  books.failures = 0;
  books.largest_answer = 0;
  sizing.day_alter_ids = [&](const std::string&, const std::string& day) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    for (const auto& v : books.vouchers) {
      if (v.date == day) ids.push_back(v.alter_id);
    }
    return ids;
  };
  ASSERT_TRUE(stream_all().ok());
  EXPECT_EQ(received, expected);
  EXPECT_LE(books.largest_answer, 2000u) << "parts of the target";
  EXPECT_LT(books.failures, blind_failures / 2);

  // Knowing neither the day's IDs nor the highest one, a day too big for one answer fails the fetch.
  sizing.highest_alter_id = 0;
  // An empty function means no light scan is available. With the highest ID at 0 as well, there is
  // no upper bound from which to cut the day's ID range, although the day fetch itself is still
  // set.
  sizing.day_alter_ids = nullptr;
  const std::string busy_day = books.vouchers.back().date;
  const Status failed = StreamInitialVouchersSized(
      "Acme", busy_day, busy_day, fetch, testing::CapturingLogger(log), [](std::vector<tally::Voucher>&&) {},
      sizing);
  EXPECT_FALSE(failed.ok());
}

TEST(DateWindowsTest, TallysDayCountsKeepEveryAnswerWithinTheTargetWithoutAFailure) {
  SkewedBooks books;
  // Gives one row for each day that has vouchers, in date order because the map is sorted; days
  // without vouchers have no row. The dates are rewritten with dashes, so 20240331 becomes
  // 2024-03-31.
  const auto count_days = [&](const std::string& from, const std::string& to, int64_t scale) {
    std::map<std::string, int64_t> per_day;
    for (const auto& v : books.vouchers) {
      if (v.date >= from && v.date <= to) per_day[v.date] += scale;
    }
    std::vector<tally::VoucherDayCount> rows;
    for (const auto& [day, n] : per_day)
      rows.push_back({day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6), n});
    return rows;
  };
  using Counts =
      std::function<Result<std::vector<tally::VoucherDayCount>>(const std::string&, const std::string&)>;
  struct Case {
    const char* name;
    size_t answer_limit;
    Counts counts;
    size_t largest_at_most;
    // Whether the stream is expected to log that it dropped the counts and sized its windows from
    // the previous one instead.
    bool counts_given_up;
  };
  const Case cases[] = {
      // The point of counting: a Tally that would answer a busy fortnight whole is never asked for it.
      {"counts, no size limit", SIZE_MAX,
       [&](const std::string& from, const std::string& to) { return count_days(from, to, 1); }, 2000, false},
      {"counts fail: sized from density", 5000,
       [](const std::string&, const std::string&) -> Result<std::vector<tally::VoucherDayCount>> {
         return Error("Could not evaluate the collection's grouping");
       },
       5000, true},
      {"counts too low: Tally's failures still split", 5000,
       [&](const std::string& from, const std::string& to) {
         // Each day claims a single voucher, so windows are planned far too large and the books
         // refuse them. Such counts still read correctly, so they are not given up; splitting
         // after the refusal has to recover.
         auto rows = count_days(from, to, 1);
         for (auto& row : rows) row.count = 1;
         return rows;
       },
       5000, false},
      {"a count row that does not read", 5000,
       [](const std::string&, const std::string&) -> Result<std::vector<tally::VoucherDayCount>> {
         // The date cannot be read, and this is treated like a failed count request: one warning,
         // no second request.
         return std::vector<tally::VoucherDayCount>{{"someday", 3}};
       },
       5000, true},
  };
  std::vector<std::string> expected;
  for (const auto& v : books.vouchers) expected.push_back(v.tally_guid);
  for (const Case& c : cases) {
    auto log = std::make_shared<testing::CapturingSink>();
    // The books are shared by all the cases, so the limit and both tallies are set again before
    // each stream.
    books.answer_limit = c.answer_limit;
    books.largest_answer = 0;
    books.failures = 0;
    VoucherWindowSizing sizing;
    sizing.target_vouchers = 2000;
    // 375 days at 200 a request need two count requests, covering 200 and 175 days. The highest
    // alteration ID is left unset here, so busy days are divided by the listed IDs.
    sizing.count_span_days = 200;
    sizing.day_fetch = [&](const std::string&, const std::string& day, int64_t above,
                           std::optional<int64_t> up_to) { return books.Answer(day, day, above, up_to); };
    sizing.day_alter_ids = [&](const std::string&, const std::string& day) -> Result<std::vector<int64_t>> {
      std::vector<int64_t> ids;
      for (const auto& v : books.vouchers) {
        if (v.date == day) ids.push_back(v.alter_id);
      }
      return ids;
    };
    size_t count_requests = 0;
    sizing.day_counts = [&](const std::string&, const std::string& from, const std::string& to) {
      ++count_requests;
      return c.counts(from, to);
    };
    std::vector<std::string> received;
    const Status streamed = StreamInitialVouchersSized(
        "Acme", "20230401", books.vouchers.back().date,
        [&](const std::string&, const std::string& from, const std::string& to) {
          return books.Answer(from, to, 0, std::nullopt);
        },
        testing::CapturingLogger(log),
        [&](std::vector<tally::Voucher>&& window) {
          for (const auto& v : window) received.push_back(v.tally_guid);
        },
        sizing);
    ASSERT_TRUE(streamed.ok()) << c.name << ": " << streamed.error().Text();
    EXPECT_EQ(received, expected) << c.name << ": every voucher once, in date order";
    EXPECT_LE(books.largest_answer, c.largest_at_most) << c.name;
    EXPECT_EQ(log->Count("[BULK] Voucher day counts unavailable; sizing windows from the last window"),
              c.counts_given_up ? 1u : 0u)
        << c.name;
    if (c.counts_given_up) {
      EXPECT_EQ(count_requests, 1u) << c.name << ": asked once, then not again";
    }
    if (c.answer_limit == SIZE_MAX) {
      EXPECT_EQ(books.failures, 0u) << c.name;
      // The quiet days make two windows, of 600 and 495 vouchers, and the ten busy days one each,
      // 12 in all. The bound of 14 would be broken if each of a busy day's three parts were logged
      // as a window.
      EXPECT_EQ(count_requests, 2u) << c.name << ": 375 days in spans of 200";
      // The quiet year is one window per counted span, each busy day three parts of 2,000.
      EXPECT_LE(log->Count("[BULK] Initial voucher window completed"), 14u) << c.name;
    }
  }
}

TEST(DateWindowsTest, NextWindowAimsAtTheTargetAndGrowsAtMostTwofold) {
  VoucherWindowSizing sizing;
  sizing.target_vouchers = 4000;
  // The next length is the current one scaled by target over count: 8,000 in 10 days halves to 5,
  // and 100,000 in 31 days comes to 1.24, giving 1. Growth is held to double the current length,
  // so 10 in 3 days gives 6, and to 14 days, so 100 in 30 days gives 14. A count of 0 takes the
  // doubling without a division.
  const std::tuple<int64_t, int, int> cases[] = {
      {0, 7, 14}, {10, 7, 14}, {4000, 10, 10}, {8000, 10, 5}, {100000, 31, 1}, {100, 30, 14}, {10, 3, 6}};
  for (const auto& [count, days_now, next] : cases) {
    EXPECT_EQ(NextVoucherWindowDays(count, days_now, sizing), next) << count << " in " << days_now;
  }
  // 2,000 vouchers in two days is 1,000 a day, so the target of 4,000 fits four days.
  EXPECT_EQ(NextVoucherWindowDays(2000, 2, sizing, 14), 4) << "a history that began two days before the end";
}

TEST(FinancialYearTest, AprilToMarch) {
  // With the zone pinned, noon on 31 March and noon on 1 April fall on either side of the year's
  // turn whatever zone the machine is set to.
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
