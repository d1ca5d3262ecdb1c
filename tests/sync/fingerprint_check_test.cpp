// The deletion check's decision, against a Tally held in memory that sums its vouchers as the real
// aggregate does.
#include "sync/fingerprint_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tally/values.h"

namespace brenvault::sync {
namespace {

// One voucher as the books hold it. With transaction false it is an order: it counts in the
// fingerprints like the rest, but its removal is not reported as a deletion.
struct BookVoucher {
  std::string guid;
  std::string date;  // "YYYY-MM-DD"
  int64_t alter_id = 0;
  std::string number;
  bool transaction = true;
};

// Vouchers as Tally holds them, answering fingerprints and day scans; what it is asked is counted.
struct MemoryTally {
  std::vector<BookVoucher> vouchers;
  // When set, this replaces the answer to every fingerprint request, at either grain; day scans
  // still read the real vouchers, so the two can be made to disagree.
  std::function<Result<std::vector<tally::VoucherFingerprint>>(tally::FingerprintGrain)> fault;
  // The counters are how the tests measure cost: requests and rows are counted separately, because
  // one request may bring back many rows. A request answered by fault still counts as asked but
  // adds no fingerprint rows.
  size_t day_scans = 0;
  size_t rows_scanned = 0;
  size_t fingerprints_asked = 0;
  size_t fingerprint_rows = 0;
  bool lie_about_parts = false;  // a part's fingerprint says it holds nothing

  // The lower bound is exclusive and the upper inclusive, so above 3 up to 5 admits 4 and 5.
  // Neighbouring ranges that share a bound therefore never count a voucher twice or miss one. No
  // range admits everything, and no upper bound leaves the range open.
  static bool Admits(const std::optional<tally::AlterIDFilter>& range, int64_t alter_id) {
    return !range || (alter_id > range->above && (!range->up_to || alter_id <= *range->up_to));
  }

  // Both functions hold a pointer to this object, so it must stay alive and in place while the
  // source is in use. Changes made to vouchers afterwards show up in later answers.
  FingerprintSource Source() {
    return FingerprintSource{
        [this](const std::string& from, const std::string& to, tally::FingerprintGrain grain,
               const std::optional<tally::AlterIDFilter>& range)
            -> Result<std::vector<tally::VoucherFingerprint>> {
          ++fingerprints_asked;
          if (fault) return fault(grain);
          // Only requests with an alteration ID range are falsified. The month and day totals stay
          // right, so the contradiction appears when the parts are compared with their day.
          if (range && lie_about_parts) return std::vector<tally::VoucherFingerprint>{};
          // Ordered by day number, so the rows come out in date order. A period without vouchers
          // gets no row at all rather than a row of zeros.
          std::map<int32_t, tally::VoucherFingerprint> periods;
          // Request dates are written without dashes, as in "20000101", and are turned into day
          // numbers here; both ends belong to the span.
          const int32_t first = *DayOf(*tally::RequestDateAsIso(from));
          const int32_t last = *DayOf(*tally::RequestDateAsIso(to));
          for (const BookVoucher& v : vouchers) {
            const int32_t day = *DayOf(v.date);
            if (day < first || day > last || !Admits(range, v.alter_id)) continue;
            // A month is named by its last day: vouchers of 1 and 15 April 2024 both add to the
            // row for 2024-04-30.
            const int32_t key = grain == tally::FingerprintGrain::kMonth ? MonthEndOf(day) : day;
            tally::VoucherFingerprint& row = periods[key];
            // Has to run before the count goes up: a count of zero marks a new row, whose minimum
            // is taken from its first voucher instead of being compared with the value the row
            // started with.
            row.alter_id_min = row.count == 0 ? v.alter_id : std::min(row.alter_id_min, v.alter_id);
            row.alter_id_max = std::max(row.alter_id_max, v.alter_id);
            ++row.count;
            row.alter_id_sum += v.alter_id;
            row.number_sum += tally::VoucherNumberValue(v.number);
          }
          std::vector<tally::VoucherFingerprint> rows;
          fingerprint_rows += periods.size();
          for (auto& [period, row] : periods) {
            row.period = IsoDay(period);
            rows.push_back(row);
          }
          return rows;
        },
        [this](const std::string& day, const std::optional<tally::AlterIDFilter>& range,
               const std::function<void(const tally::VoucherScanEntry&)>& each) -> Result<bool> {
          // Counted even when the day turns out to have no rows, since the request itself is the
          // cost.
          ++day_scans;
          for (const BookVoucher& v : vouchers) {
            // The day is compared as text, so a scan needs the dashed form, unlike a fingerprint
            // request.
            if (v.date != day || !Admits(range, v.alter_id)) continue;
            ++rows_scanned;
            each(tally::VoucherScanEntry{v.guid, v.alter_id, v.date, v.transaction ? "Sales" : "Sales Order",
                                         false, v.number});
          }
          return true;
        }};
  }

  // The index that would be kept if it were built from the vouchers as they stand now. The tests
  // call it before a change for the starting point, and after it for the expected result.
  [[nodiscard]] VoucherDayIndex Index() const {
    VoucherDayIndex::Builder builder;
    for (const BookVoucher& v : vouchers) {
      builder.Add(v.guid, KnownVoucher{*DayOf(v.date), v.alter_id, tally::VoucherNumberValue(v.number),
                                       v.transaction});
    }
    return std::move(builder).Build();
  }

  // The pointer goes into the vector, so it must not be kept across an insertion or erasure. A
  // GUID that is not there gives null.
  BookVoucher* Find(const std::string& guid) {
    for (BookVoucher& v : vouchers) {
      if (v.guid == guid) return &v;
    }
    return nullptr;
  }
};

// Eight vouchers whose alteration IDs run from 1 to 8, three in April 2024, two in May, two in
// June and one in January 2025. The days 1 April, 2 May and 30 June hold two each, so deleting one
// leaves its day in existence with different sums. Only "f" is an order.
std::vector<BookVoucher> Books() {
  return {{"a", "2024-04-01", 1, "S/1"}, {"b", "2024-04-01", 2, "S/2"}, {"c", "2024-04-15", 3, "S/3"},
          {"d", "2024-05-02", 4, "S/4"}, {"e", "2024-05-02", 5, "S/5"}, {"f", "2024-06-30", 6, "S/6", false},
          {"g", "2024-06-30", 7, "S/7"}, {"h", "2025-01-10", 8, "S/8"}};
}

// Marks a case where the amount of scanning is not part of what is being checked.
constexpr size_t kAnyScans = ~size_t{0};

// When compared is false the fingerprints could not settle the matter and the caller needs the
// whole scan; deleted and resend are then not looked at.
struct FingerprintCase {
  const char* name;
  // What happens in Tally after the index was kept, and what the run's filtered scan saw of it.
  std::function<void(MemoryTally&, IndexChanges&)> change;
  bool compared;
  std::vector<std::string> deleted;
  std::vector<std::string> resend;
  size_t day_scans;
};

// Describes a voucher exactly as Index does, so that a change recorded by the run adds the same
// sums as the voucher adds in Tally.
KnownVoucher Facts(const BookVoucher& v) {
  return KnownVoucher{*DayOf(v.date), v.alter_id, tally::VoucherNumberValue(v.number), v.transaction};
}

TEST(FingerprintCheckTest, FindsWhatChangedFromTheDaysThatDiffer) {
  const std::vector<FingerprintCase> cases = {
      {"nothing changed", [](MemoryTally&, IndexChanges&) {}, true, {}, {}, 0},
      {"a deletion with the counter moving or still: its day alone is scanned",
       [](MemoryTally& t, IndexChanges&) {
         // 2 May drops from two vouchers with an ID sum of 9 to one with 5. The month differs,
         // then the day, and scanning that day shows "d" missing.
         std::erase_if(t.vouchers, [](const auto& v) { return v.guid == "d"; });
       },
       true,
       {"d"},
       {},
       1},
      {"an alteration the run saw: nothing to scan",
       [](MemoryTally& t, IndexChanges& run) {
         // The run's change is laid over the kept index before comparing: April is then expected
         // to sum to 1 + 2 + 20 = 23, which is what Tally answers.
         t.Find("c")->alter_id = 20;
         run.Set("c", Facts(*t.Find("c")));
       },
       true,
       {},
       {},
       0},
      {"deleted and added on one day",
       [](MemoryTally& t, IndexChanges& run) {
         // With "n" laid over the index, 1 April is expected to hold three vouchers with an ID sum
         // of 24, while Tally has two with 23; the scan finds "a" gone.
         std::erase_if(t.vouchers, [](const auto& v) { return v.guid == "a"; });
         t.vouchers.push_back({"n", "2024-04-01", 21, "S/1"});
         run.Set("n", Facts(t.vouchers.back()));
       },
       true,
       {"a"},
       {},
       1},
      {"re-dated into another month",
       [](MemoryTally& t, IndexChanges& run) {
         // Setting the voucher again under its GUID moves it: January 2025 is expected to be empty
         // and April to include ID 22, so both months agree and the old date is not taken for a
         // deletion.
         BookVoucher& moved = *t.Find("h");
         moved.date = "2024-04-15";
         moved.alter_id = 22;
         run.Set("h", Facts(moved));
       },
       true,
       {},
       {},
       0},
      {"a renumbered day keeps its alteration IDs",
       [](MemoryTally& t, IndexChanges&) {
         // The ID sum of the day is still 4 + 5 and the count still 2, so only the sum over
         // voucher numbers gives the change away. Both vouchers must then be sent again.
         t.Find("d")->number = "S/5";
         t.Find("e")->number = "S/6";
       },
       true,
       {},
       {"d", "e"},
       1},
      {"a month that differs only inside one day",
       [](MemoryTally& t, IndexChanges&) {
         // The order "f" stays behind on the same day, so 30 June goes from an ID sum of 13 to 6
         // and does not disappear from the answer.
         std::erase_if(t.vouchers, [](const auto& v) { return v.guid == "g"; });
       },
       true,
       {"g"},
       {},
       1},
      {"an order gone is no deletion the cloud hears of",
       [](MemoryTally& t, IndexChanges&) {
         // The day is scanned and the order leaves the kept index, as the sums compared at the end
         // of the loop require, but it does not appear in the deleted list.
         std::erase_if(t.vouchers, [](const auto& v) { return v.guid == "f"; });
       },
       true,
       {},
       {},
       1},
      {"a malformed answer: the whole scan",
       [](MemoryTally& t, IndexChanges&) {
         t.fault = [](tally::FingerprintGrain) -> Result<std::vector<tally::VoucherFingerprint>> {
           return std::vector<tally::VoucherFingerprint>{{"2024-04-17", 1, 1, 1}};  // a month by no month end
         };
       },
       false,
       {},
       {},
       0},
      {"fingerprints that contradict the day's scan: the whole scan",
       [](MemoryTally& t, IndexChanges&) {
         t.fault = [](tally::FingerprintGrain grain) -> Result<std::vector<tally::VoucherFingerprint>> {
           // The month and day answers are invented while the day scan reads the real books, so
           // the scanned rows cannot add up to what was claimed. How many scans it takes to notice
           // is left open.
           if (grain == tally::FingerprintGrain::kMonth)
             return std::vector<tally::VoucherFingerprint>{{"2024-04-30", 9, 6, 3}};
           return std::vector<tally::VoucherFingerprint>{{"2024-04-01", 7, 3, 3}};
         };
       },
       false,
       {},
       {},
       kAnyScans},
  };
  for (const FingerprintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The values follow the order of the members: vouchers, fault, four counters, the flag. A
    // member added in between shifts them here and wherever else a MemoryTally is built this way.
    MemoryTally tally{Books(), nullptr, 0, 0, 0, 0, false};
    // Taken before the change is applied; built afterwards, the index would already agree with
    // Tally and there would be nothing to find.
    const KeptIndex kept = KeptFrom(std::make_shared<const VoucherDayIndex>(tally.Index()));
    IndexChanges run;
    c.change(tally, run);
    auto checked = CheckFingerprints(kept, run, tally.Source(), "20000101", "20261231");
    // Answers that cannot be used are not an error: the check still succeeds and says through
    // compared and reason that it reached no verdict.
    ASSERT_TRUE(checked.ok()) << checked.error().Text();
    EXPECT_EQ(checked->compared, c.compared) << checked->reason;
    if (c.day_scans != kAnyScans) {
      EXPECT_EQ(tally.day_scans, c.day_scans);
    }
    if (!c.compared) continue;
    EXPECT_EQ(checked->deleted, c.deleted);
    std::vector<std::string> resend;
    for (const auto& row : checked->resend) resend.push_back(row.tally_guid);
    EXPECT_EQ(resend, c.resend);
    // The sums kept now, and the index with the changes applied, are exactly what Tally holds.
    MemoryTally after{tally.vouchers, nullptr, 0, 0, 0, 0, false};
    // Built from scratch out of the changed books, so it does not rely on any of the check's own
    // bookkeeping.
    const DaySums holds = FingerprintsOf(after.Index(), {}, tally::FingerprintGrain::kDay);
    EXPECT_EQ(checked->days, holds);
    EXPECT_EQ(FingerprintsOf(MemoryTally{Books(), nullptr, 0, 0, 0, 0, false}.Index(), checked->changes,
                             tally::FingerprintGrain::kDay),
              holds);
  }
}

// The change touches only Tally here, as if the run's own scan had seen nothing. Resent vouchers
// are merely counted, and the row limit is an upper bound, because where the cuts fall is not
// fixed.
struct BusyDayCase {
  const char* name;
  std::function<void(MemoryTally&)> change;
  bool compared;
  std::vector<std::string> deleted;
  size_t resent;
  size_t most_rows_scanned;
};

// A differing day is not read whole: it is halved by alteration IDs, each half with its own
// fingerprint, and only the small parts that differ are scanned.
TEST(FingerprintCheckTest, ADayIsReadOnlyInThePartsThatDiffer) {
  // From 3000 to 3399 in steps of 7, which makes 58 vouchers within a stretch of 400 alteration
  // IDs.
  std::vector<std::string> dense;
  for (int i = 3000; i < 3400; i += 7) dense.push_back("busy-" + std::to_string(i));
  // The check's result is sorted before comparing, so the expected list must be in the same text
  // order.
  std::sort(dense.begin(), dense.end());
  auto erase = [](MemoryTally& t, std::vector<std::string> guids) {
    std::erase_if(t.vouchers, [&](const auto& v) {
      return std::find(guids.begin(), guids.end(), v.guid) != guids.end();
    });
  };
  const std::vector<BusyDayCase> cases = {
      {"one deletion among 9,000",
       [&](MemoryTally& t) { erase(t, {"busy-4321"}); },
       true,
       {"busy-4321"},
       0,
       16},
      {"two far apart: each half narrowed on its own",
       [&](MemoryTally& t) {
         // Their alteration IDs are 110 and 8100, at opposite ends of the day, so both halves
         // differ and have to be followed separately; the row limit is twice that of a single
         // deletion.
         erase(t, {"busy-10", "busy-8000"});
       },
       true,
       {"busy-10", "busy-8000"},
       0,
       32},
      {"dense deletions in one small part: that part scanned once", [&](MemoryTally& t) { erase(t, dense); },
       true, dense, 0, 2000},
      {"a renumbered run of vouchers: the parts that differ only in numbers are scanned without halving",
       [](MemoryTally& t) {
         // These are busy-5000 to busy-5499, 500 vouchers. An added "0" turns S/5000 into S/50000
         // while counts and ID sums stay as they were, so halving by IDs would find nothing
         // missing and the vouchers have to be read to be sent again.
         for (BookVoucher& v : t.vouchers) {
           if (v.alter_id >= 5100 && v.alter_id < 5600) v.number += "0";
         }
       },
       true,
       {},
       500,
       2000},
      {"parts that do not add up to the day: the whole scan",
       [&](MemoryTally& t) {
         // The deletion makes the day differ in the first place; without it no part would ever be
         // asked for, and the false answers would go unnoticed.
         erase(t, {"busy-4321"});
         t.lie_about_parts = true;
       },
       false,
       {},
       0,
       kAnyScans},
  };
  for (const BusyDayCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTally tally{{}, nullptr, 0, 0, 0, 0, false};
    // The IDs run from 100 to 9099. With the late one at 1,000,000, a cut halfway along the ID
    // range would fall near 500,000 and leave 9,000 vouchers on one side and one on the other.
    for (int i = 0; i < 9000; ++i) {
      tally.vouchers.push_back(
          {"busy-" + std::to_string(i), "2024-10-31", 100 + i, "S/" + std::to_string(i)});
    }
    // Altered long after: the day's IDs are far from even, so parts are cut by count, not by width.
    tally.vouchers.push_back({"busy-late", "2024-10-31", 1000000, "S/late"});
    const KeptIndex kept = KeptFrom(std::make_shared<const VoucherDayIndex>(tally.Index()));
    c.change(tally);
    auto checked = CheckFingerprints(kept, {}, tally.Source(), "20000101", "20261231");
    ASSERT_TRUE(checked.ok()) << checked.error().Text();
    // Checked before the verdict, so the limit on requests also holds for the case that ends in
    // the whole scan.
    EXPECT_LE(tally.fingerprints_asked, 2u + 256u);
    ASSERT_EQ(checked->compared, c.compared) << checked->reason;
    if (!c.compared) continue;
    // The order in which deletions are found depends on how the parts were visited, so a sorted
    // copy is compared.
    std::vector<std::string> deleted = checked->deleted;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(checked->resend.size(), c.resent);
    EXPECT_LE(tally.rows_scanned, c.most_rows_scanned) << "not the day's 9,001";
    MemoryTally after{tally.vouchers, nullptr, 0, 0, 0, 0, false};
    EXPECT_EQ(checked->days, FingerprintsOf(after.Index(), {}, tally::FingerprintGrain::kDay));
  }
}

// A month that differs is halved by dates before it is asked day by day: one changed day costs a
// few one-row answers, not a row for every day of the month; days changed in both halves are found
// by asking their span day by day.
TEST(FingerprintCheckTest, AMonthIsAskedDayByDayOnlyNearTheDaysThatDiffer) {
  // Each case names the vouchers to delete and the most fingerprint rows that may come back. A
  // GUID is its date and its place in the day, so "2024-03-17/2" is the third voucher of 17 March.
  // The 2nd and the 29th lie in different halves of the month, so that case may cost a row for
  // each day.
  const std::vector<std::pair<std::vector<std::string>, size_t>> cases = {
      {{"2024-03-17/2"}, 8}, {{"2024-03-02/0", "2024-03-29/4"}, 1 + 1 + 31}};
  for (const auto& [gone, most_rows] : cases) {
    SCOPED_TRACE(gone.front());
    MemoryTally tally{{}, nullptr, 0, 0, 0, 0, false};
    int64_t alter_id = 0;
    for (int day = 1; day <= 31; ++day) {
      char date[11];
      std::snprintf(date, sizeof date, "2024-03-%02d", day);
      // Five vouchers a day, 155 in the month, with IDs counting on across days: "2024-03-17/2"
      // gets 16 × 5 + 3 = 83. Losing one leaves its day in place, so a daily answer for the whole
      // month would still have 31 rows.
      for (int i = 0; i < 5; ++i) {
        tally.vouchers.push_back(
            {std::string(date) + "/" + std::to_string(i), date, ++alter_id, "S/" + std::to_string(alter_id)});
      }
    }
    const KeptIndex kept = KeptFrom(std::make_shared<const VoucherDayIndex>(tally.Index()));
    std::erase_if(tally.vouchers,
                  [&](const auto& v) { return std::find(gone.begin(), gone.end(), v.guid) != gone.end(); });
    auto checked = CheckFingerprints(kept, {}, tally.Source(), "20000101", "20261231");
    ASSERT_TRUE(checked.ok()) << checked.error().Text();
    ASSERT_TRUE(checked->compared) << checked->reason;
    std::vector<std::string> deleted = checked->deleted;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, gone);
    // An exact count, not a limit: one scan for each day that lost a voucher, and none for its
    // neighbours.
    EXPECT_EQ(tally.day_scans, gone.size());
    EXPECT_LE(tally.fingerprint_rows, most_rows) << "not a row for each of the month's 31 days";
  }
}

// Tally's own errors are the run's: refused ones are remembered by the caller, a closed company ends it.
TEST(FingerprintCheckTest, TallysErrorsAreReturnedAsTheyCame) {
  for (const ErrorCode code : {ErrorCode::kRefused, ErrorCode::kTimeout, ErrorCode::kUnavailable}) {
    MemoryTally tally{Books(), nullptr, 0, 0, 0, 0, false};
    const KeptIndex kept = KeptFrom(std::make_shared<const VoucherDayIndex>(tally.Index()));
    // The fault is set after the index is taken and answers the first request already, so the
    // check has no partial result to offer.
    tally.fault = [code](tally::FingerprintGrain) -> Result<std::vector<tally::VoucherFingerprint>> {
      return Error("no", code);
    };
    auto checked = CheckFingerprints(kept, {}, tally.Source(), "20000101", "20261231");
    // A failed result, unlike one with compared set to false: the caller must see the code itself
    // to tell a refusal from a timeout or a closed company.
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().Is(code));
  }
}

// The kept index survives a save, a run's changes (in its journal) and a load, GUID-less vouchers
// included; a cut-off file is no index.
TEST(VoucherDayStoreTest, KeepsTheIndexAndItsChangesAndRefusesAFileCutOff) {
  testing::TempDir data;
  const Logger logger = DefaultLogger();
  MemoryTally tally{Books(), nullptr, 0, 0, 0, 0, false};
  VoucherDayIndex::Builder builder;
  for (const BookVoucher& v : tally.vouchers) builder.Add(v.guid, Facts(v));
  // A voucher without a GUID cannot be listed by name, but it counts in its day's sums and has to
  // come back through the unnamed ones.
  builder.Add("", KnownVoucher{*DayOf("2024-04-01"), 30, 0, false});
  const VoucherDayIndex index = std::move(builder).Build();
  const std::string company = "company/../1";  // from the cloud: it names no other file
  IndexChanges changes;
  // One removal and one addition, so that reading the journal back has to do both: drop a line of
  // the saved index and supply a voucher it never had.
  changes.Remove("a");
  changes.Set("z", KnownVoucher{*DayOf("2024-07-01"), 40, 9, true});
  // The sums are worked out from index and changes together and handed to Keep, which stores them
  // beside the changes; they must describe the state after the run, not before it.
  const DaySums after = FingerprintsOf(index, changes, tally::FingerprintGrain::kDay);
  {
    VoucherDayStore store(data.path(), logger);
    ASSERT_TRUE(store.Set(company, index).ok());
    // Needs the index that Set has just saved, since the changes mean something only on top of it.
    ASSERT_TRUE(store.Keep(company, changes, after, true).ok());
  }
  VoucherDayStore again(data.path(), logger);
  const auto kept = again.Get(company);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->days, after);
  std::set<std::string> guids;
  UnnamedVouchers unnamed;
  ASSERT_TRUE(
      kept->for_each([&guids](std::string_view guid, const KnownVoucher&) { guids.emplace(guid); }, unnamed)
          .ok());
  // "a" is gone and "z" is there, which shows that the changes were applied while reading and not
  // merely stored.
  EXPECT_EQ(guids, (std::set<std::string>{"b", "c", "d", "e", "f", "g", "h", "z"}));
  EXPECT_EQ(unnamed.size(), 1u);
  // The slashes and dots in the company's name have not led to a path elsewhere: its three files
  // lie directly in this directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path() + "/voucher_days"),
                          std::filesystem::directory_iterator()),
            3);
  for (const auto& entry : std::filesystem::directory_iterator(data.path() + "/voucher_days")) {
    if (entry.path().extension() != ".tsv") continue;
    const std::string text = testing::ReadFileOrEmpty(entry.path().string());
    // The text was read in full beforehand, because opening with trunc empties the file. The
    // stream is a temporary, so the shortened text is written and the file closed by the end of
    // the statement.
    std::ofstream(entry.path(), std::ios::trunc) << text.substr(0, text.size() - 3);
  }
  const auto cut = VoucherDayStore(data.path(), logger).Get(company);
  ASSERT_TRUE(cut.has_value()) << "the sums still read";
  // The damage shows only when the vouchers themselves are read, so a caller must check this
  // result and not take a successful Get as proof of a whole index.
  EXPECT_FALSE(cut->for_each([](std::string_view, const KnownVoucher&) {}, unnamed).ok());
}

// A first sync's index goes to disk as its vouchers pass, well past the point where the writer spills
// its text; what is kept reads as the index held in memory would, and a writer dropped (a run that
// failed) leaves what was kept before and no temporary file.
TEST(VoucherDayStoreTest, AnIndexWrittenAsItGoesReadsAsOneHeldInMemory) {
  testing::TempDir data;
  const Logger logger = DefaultLogger();
  VoucherDayStore store(data.path(), logger);
  // Spreads the vouchers over 300 days and makes every seventh an order, starting with the first,
  // so the daily sums cover many periods and both kinds.
  const auto facts_of = [](int i) {
    return KnownVoucher{*DayOf("2024-04-01") + i % 300, 100 + i, i, i % 7 != 0};
  };
  {
    // Goes out of scope without being handed to Set, as when a run fails; the company must then
    // still have no index.
    IndexWriter dropped = store.Writer("c1");
    dropped.Add("never-kept", facts_of(1));
  }
  EXPECT_FALSE(store.Get("c1").has_value());
  IndexWriter written = store.Writer("c1");
  ASSERT_TRUE(written.has_file());
  VoucherDayIndex::Builder builder;
  // The GUIDs alone come to about 1.1 MB. The same vouchers go to the writer and to the builder,
  // so the two results can be compared.
  for (int i = 0; i < 40000; ++i) {
    const std::string guid = "guid-" + std::to_string(i) + "-a-fairly-long-tail";
    written.Add(guid, facts_of(i));
    builder.Add(guid, facts_of(i));
  }
  // The writer takes GUID-less vouchers as one sum per day: two vouchers with IDs 10 and 20 are
  // given as a count of 2 and an ID sum of 30, matching the two builder entries below.
  written.AddUnnamed(*DayOf("2024-05-05"), Fingerprint{2, 30, 0});
  builder.Add("", KnownVoucher{*DayOf("2024-05-05"), 10, 0, false});
  builder.Add("", KnownVoucher{*DayOf("2024-05-05"), 20, 0, false});
  const VoucherDayIndex index = std::move(builder).Build();
  // The writer is moved in: Set takes over its file, and written must not be used again.
  ASSERT_TRUE(store.Set("c1", std::move(written)).ok());
  const auto kept = store.Get("c1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->days, FingerprintsOf(index, {}, tally::FingerprintGrain::kDay));
  size_t count = 0;
  UnnamedVouchers unnamed;
  ASSERT_TRUE(kept->for_each([&](std::string_view, const KnownVoucher&) { ++count; }, unnamed).ok());
  EXPECT_EQ(count, 40000u);
  // The two vouchers without a GUID share a day and come back as a single entry; they are not
  // among the 40,000 counted above.
  EXPECT_EQ(unnamed.size(), 1u);
  {
    // The same abandoned writer as before, but now there is a kept index that its unfinished text
    // could have damaged.
    IndexWriter dropped = store.Writer("c1");
    dropped.Add("never-kept", facts_of(1));
  }
  EXPECT_EQ(store.Get("c1")->days, kept->days) << "a dropped writer leaves the kept index";
  for (const auto& entry : std::filesystem::directory_iterator(data.path() + "/voucher_days")) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace brenvault::sync
