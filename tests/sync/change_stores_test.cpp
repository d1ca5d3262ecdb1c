/*
 * Exercises the state that sync keeps on disk between runs: checksums, known GUID sets, the probe
 * baseline and refused requests. The recurring pattern is that a store writes into a temporary
 * directory, goes out of scope, and a second store over the same directory must read the same
 * state back. Where the format matters, the file is compared as text. A manual clock started at
 * kNow makes the timestamps predictable, and a capturing sink counts the warnings. Damaged files
 * are written by hand to tell those that merely hold nothing from those that must also warn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/scheduler.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"
#include "sync/change_detection.h"
#include "sync/checksum_cache.h"
#include "sync/known_guid_store.h"
#include "sync/probe_baseline_store.h"
#include "sync/refused_requests.h"

namespace brenvault::sync {
namespace {

// The expected files below spell this moment out as text, so changing the number means changing
// those strings too, including the "12:37:23Z" looked for after an hour's advance.
const SystemTime kNow = SystemTime(std::chrono::seconds(1765712243));  // 2025-12-14T11:37:23Z

// Keeps two answers apart that are easy to confuse: nullopt when the store has no baseline for the
// company (a null pointer), and an empty vector when the baseline is a set with nothing in it.
std::optional<std::vector<std::string>> Known(const KnownGUIDStore& store, const std::string& company) {
  const auto set = store.GetKnownGUIDs(company);
  if (!set) return std::nullopt;
  return set->ToStrings();
}

// Gives a braced list the vector type that Known's result is compared with, and its parentheses
// keep the commas from splitting the EXPECT_EQ arguments. GUIDs({}) is a baseline that is present
// but empty, not nullopt.
std::vector<std::string> GUIDs(std::initializer_list<std::string> texts) { return texts; }

TEST(ChecksumTest, StableAndSensitiveToAnyField) {
  std::vector<tally::Group> groups = {{"Sales Accounts", "", true, "income"},
                                      {"Cash <A&B>", "Current Assets", false, "asset"}};
  const std::string first = CalculateChecksum(groups);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(CalculateChecksum(groups), first);
  // The change is in the second group, so a checksum that covered just the first element would
  // fail here.
  groups[1].category = "liability";
  EXPECT_NE(CalculateChecksum(groups), first);
  EXPECT_EQ(CalculateChecksum(std::vector<tally::Group>{}),
            "d751713988987e9331980363e24189ce");  // MD5 of "[]"
  tally::ProfitAndLossReport report;
  // A value that is not a number yields no checksum at all, rather than one that would look valid
  // and compare equal next time.
  report.net_profit = std::nan("");
  EXPECT_EQ(CalculateChecksum(report), "");
}

TEST(ChecksumTest, GUIDSetsAndDeletions) {
  // Of drops the empty string and the repeated "B" and sorts by byte value, so capitals come
  // before small letters and "A" and "a" stay two GUIDs.
  EXPECT_EQ(GUIDSet::Of({"B", "A", "", "B", "a"}).ToStrings(), (std::vector<std::string>{"A", "B", "a"}));
  // The third voucher keeps its default GUID and must not appear in the set; the other two come
  // out sorted, not in voucher order.
  std::vector<tally::Voucher> vouchers(3);
  vouchers[0].tally_guid = "g2";
  vouchers[1].tally_guid = "g1";
  EXPECT_EQ(VoucherGUIDsFromVouchers(vouchers).ToStrings(), (std::vector<std::string>{"g1", "g2"}));
  // The result is what the first set has and the second lacks: {a, b, c} without {b} leaves a and
  // c. Swapping the arguments would report additions as deletions.
  EXPECT_EQ(MissingFrom(GUIDSet::Of({"a", "b", "c", ""}), GUIDSet::Of({"b"})),
            (std::vector<std::string>{"a", "c"}));
  // Here "d" sorts after the last entry of the second set, so the walk must go on once that side
  // has run out; given twice, it is still reported once.
  EXPECT_EQ(MissingFrom(GUIDSet::Of({"d", "a", "c", "d"}), GUIDSet::Of({"c", "b", "a"})),
            (std::vector<std::string>{"d"}));
  // A prefix is a different GUID, and the walk survives an empty side.
  EXPECT_EQ(MissingFrom(GUIDSet::Of({"ab", "abc"}), GUIDSet::Of({"abc"})), std::vector<std::string>{"ab"});
  EXPECT_EQ(MissingFrom(GUIDSet::Of({"x"}), GUIDSet()), std::vector<std::string>{"x"});
  EXPECT_TRUE(MissingFrom(GUIDSet(), GUIDSet::Of({"x"})).empty());
}

// The cache under test and its reloaded copy share this directory, log and clock, so a second
// Make() stands for a restart of the program.
class ChecksumCacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  ManualScheduler clock_{kNow};
  // Builds a new cache over dir_, which takes its content from whatever checksums.json holds at
  // that moment.
  ChecksumCache Make() {
    return ChecksumCache(dir_.path(), testing::CapturingLogger(log_), clock_.AsClock());
  }
};

TEST_F(ChecksumCacheTest, FileFormatAndRoundTrip) {
  {
    // The inner block ends this cache's life before the file is read, so the text compared below
    // does not depend on an object that is still alive.
    ChecksumCache cache = Make();
    EXPECT_EQ(cache.GetChecksum("cmp_b", "groups"), "");
    cache.SetChecksum("cmp_b", "groups", "0123456789abcdef0123456789abcdef");
    cache.SetChecksum("cmp_a", "profit_and_loss", "p");
    // A data type the cache does not know is ignored: the expected file has no key for it, and
    // reading it back gives an empty checksum.
    cache.SetChecksum("cmp_a", "nonsense", "x");
    cache.UpdateLastChecked("cmp_a");
  }
  // Companies come out in key order although cmp_b was set first, and the six checksum fields are
  // written even when empty. The type "profit_and_loss" is stored under "profitAndLoss". Setting a
  // checksum stamps lastUpdated but not lastChecked, which is why cmp_b's stays empty.
  EXPECT_EQ(
      testing::ReadFileOrEmpty(dir_.File("checksums.json")),
      "{\n  \"cmp_a\": {\n    \"groups\": \"\",\n    \"ledgers\": \"\",\n    \"vouchers\": \"\",\n"
      "    \"stock\": \"\",\n    \"outstanding\": \"\",\n    \"profitAndLoss\": \"p\",\n"
      "    \"lastUpdated\": \"2025-12-14T11:37:23Z\",\n    \"lastChecked\": \"2025-12-14T11:37:23Z\"\n  },\n"
      "  \"cmp_b\": {\n    \"groups\": \"0123456789abcdef0123456789abcdef\",\n    \"ledgers\": \"\",\n"
      "    \"vouchers\": \"\",\n    \"stock\": \"\",\n    \"outstanding\": \"\",\n    \"profitAndLoss\": "
      "\"\",\n"
      "    \"lastUpdated\": \"2025-12-14T11:37:23Z\",\n    \"lastChecked\": \"\"\n  }\n}");
  ChecksumCache reloaded = Make();
  EXPECT_EQ(reloaded.GetChecksum("cmp_b", "groups"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(reloaded.GetChecksum("cmp_b", "nonsense"), "");
  EXPECT_EQ(reloaded.GetLastChecked("cmp_a"), "2025-12-14T11:37:23Z");
}

TEST_F(ChecksumCacheTest, UnreadableFilesGiveAnEmptyCache) {
  // The flag says whether a warning is due. "null" and "{}" are valid ways to hold nothing and
  // stay silent; broken JSON, an array at the top and a checksum that is a number are reported.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"{}", false}, {"{not json", true}, {"[1]", true}, {R"({"c":{"groups":5}})", true}};
  for (const auto& [content, warns] : cases) {
    testing::WriteFile(dir_.File("checksums.json"), content);
    // A new sink for each case keeps the warning count from carrying over from the case before.
    auto sink = std::make_shared<testing::CapturingSink>();
    ChecksumCache cache(dir_.path(), testing::CapturingLogger(sink), clock_.AsClock());
    EXPECT_EQ(cache.GetChecksum("c", "groups"), "") << content;
    EXPECT_EQ(sink->Count("Failed to parse checksums file"), warns ? 1u : 0u) << content;
  }
}

// An empty set must survive a reload as a baseline of its own; if it came back as no baseline, a
// company with no vouchers would look like one never synced.
TEST(KnownGUIDStoreTest, NormalisesAndTellsABaselineFromNone) {
  testing::TempDir dir;
  ManualScheduler clock(kNow);
  auto log = std::make_shared<testing::CapturingSink>();
  {
    KnownGUIDStore store(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
    EXPECT_FALSE(Known(store, "cmp").has_value());
    ASSERT_TRUE(store.SetKnownGUIDs("cmp", GUIDSet::Of({"B", "A", "", "B"})).ok());
    ASSERT_TRUE(store.SetKnownGUIDs("empty", GUIDSet()).ok());
  }
  // The list is written sorted, without the empty and repeated entries given above, and the
  // company with the empty set still gets an entry with its own updatedAt.
  EXPECT_EQ(
      testing::ReadFileOrEmpty(dir.File("voucher_ids.json")),
      "{\n  \"companies\": {\n    \"cmp\": {\n      \"knownVoucherGuids\": [\n        \"A\",\n        \"B\"\n"
      "      ],\n      \"updatedAt\": \"2025-12-14T11:37:23Z\"\n    },\n    \"empty\": {\n"
      "      \"knownVoucherGuids\": [],\n      \"updatedAt\": \"2025-12-14T11:37:23Z\"\n    }\n  }\n}");
  KnownGUIDStore reloaded(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  EXPECT_EQ(Known(reloaded, "cmp"), GUIDs({"A", "B"}));
  EXPECT_EQ(Known(reloaded, "empty"), GUIDs({}));

  // A file without a "companies" key is no error; it simply has a baseline for nobody.
  testing::WriteFile(dir.File("ledger_ids.json"), "{}");
  KnownGUIDStore ledgers(kLedgerIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  EXPECT_FALSE(Known(ledgers, "cmp").has_value());
  testing::WriteFile(dir.File("ledger_ids.json"), "garbage");
  KnownGUIDStore broken(kLedgerIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  EXPECT_FALSE(Known(broken, "cmp").has_value());
  // Both ledger stores log into the same sink, so a count of one shows that "garbage" was reported
  // and "{}" was not.
  EXPECT_EQ(log->Count("Failed to parse ledger ID store"), 1u);
}

// A run of changes looks into the known set and changes it a line at a time: what it finds is what
// the whole set says, and the file it leaves is, byte for byte, what the store writes for the changed
// set. A file in another form is read and written whole instead, with the same outcome.
TEST(KnownGUIDStoreTest, ALookAndAChangeGoALineAtATimeAndLeaveWhatTheWholeSetWould) {
  ManualScheduler clock(kNow);
  auto log = std::make_shared<testing::CapturingSink>();
  // A new store on each call means that nothing is carried over in memory: the step that follows
  // sees only what the file holds.
  const auto store_in = [&](const testing::TempDir& dir) {
    return std::make_unique<KnownGUIDStore>(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log),
                                            clock.AsClock());
  };
  // One run of changes to one company; the other two companies in the file must come through
  // untouched.
  struct Case {
    const char* name;
    std::string company;
    GUIDNames add, remove;
    std::vector<std::string> after;  // the company's set as the whole store would keep it
  };
  // In the first case {A, C, E} gains B and F and loses C, giving {A, B, E, F}: the new names have
  // to be merged into their sorted places, one in the middle and one past the end.
  const std::vector<Case> cases = {
      {"some removed, some added in between", "c1", {"B", "F"}, {"C"}, {"A", "B", "E", "F"}},
      {"added to an empty set", "empty", {"Z"}, {}, {"Z"}},
      {"every one removed", "c2", {}, {"X"}, {}},
      {"an added one already there", "c1", {"A"}, {}, {"A", "C", "E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The second directory gets its file through SetKnownGUIDs with the final set, and so supplies
    // the bytes that Change must reproduce in the first.
    testing::TempDir expected_dir;
    const std::map<std::string, std::vector<std::string>> before = {
        {"c1", {"A", "C", "E"}}, {"c2", {"X"}}, {"empty", {}}};
    for (const auto& [company, guids] : before) {
      ASSERT_TRUE(store_in(dir)->SetKnownGUIDs(company, GUIDSet::Of(guids)).ok());
      // Only the changed company differs between the two directories; the others are written alike
      // in both.
      const auto& kept = company == c.company ? c.after : guids;
      ASSERT_TRUE(store_in(expected_dir)->SetKnownGUIDs(company, GUIDSet::Of(kept)).ok());
    }
    // The store's own form is read as it lies, without the whole read.
    const KnownGUIDFile file{dir.File("voucher_ids.json"), uint64_t{1} << 30, "knownVoucherGuids"};
    // The answer has two layers: the outer one fails on an error, while an empty inner one means
    // the file is not in the form that can be read line by line. Both must hold a value here, or
    // the comparison below would be testing the whole read instead.
    const auto streamed = file.Look(c.company, {"A"});
    ASSERT_TRUE(streamed.ok() && streamed->has_value());
    const auto store = store_in(dir);
    const KnownGUIDLook look = store->Look(c.company, {"A", "B", "X", "Q"});
    EXPECT_TRUE(look.has_baseline);
    // The size is that of the company's whole set, not of the names asked about: for c1 it is 3,
    // though only "A" of the four is found.
    EXPECT_EQ(look.size, before.at(c.company).size());
    // The expected answer is built from the starting sets: of the names asked for, only "A" and
    // "X" occur there among these companies, and "B" and "Q" must not be reported as present.
    GUIDNames present;
    for (const std::string& guid : before.at(c.company)) {
      if (guid == "A" || guid == "X") present.insert(guid);
    }
    EXPECT_EQ(look.present, present);
    EXPECT_FALSE(store->Look("nobody", {"A"}).has_baseline);
    ASSERT_TRUE(store->Change(c.company, c.add, c.remove).ok());
    // The clock never moves, so the updatedAt stamps agree and the whole files can be compared.
    EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("voucher_ids.json")),
              testing::ReadFileOrEmpty(expected_dir.File("voucher_ids.json")));
    EXPECT_EQ(Known(*store_in(dir), c.company), c.after);
  }
  // Compact JSON (another program's, or edited by hand): read and written whole.
  testing::TempDir dir;
  // This list is also unsorted, so the whole read has to put it in order as well as cope with the
  // missing line breaks.
  testing::WriteFile(dir.File("voucher_ids.json"), R"({"companies":{"c1":{"knownVoucherGuids":["C","A"]}}})");
  const KnownGUIDFile file{dir.File("voucher_ids.json"), uint64_t{1} << 30, "knownVoucherGuids"};
  const auto compact = file.Look("c1", {"A"});
  ASSERT_TRUE(compact.ok());
  EXPECT_FALSE(compact->has_value()) << "not the written form";
  const auto store = store_in(dir);
  const KnownGUIDLook look = store->Look("c1", {"A", "B"});
  EXPECT_TRUE(look.has_baseline);
  EXPECT_EQ(look.size, 2u);
  EXPECT_EQ(look.present, GUIDNames{"A"});
  ASSERT_TRUE(store->Change("c1", {"B"}, {"C"}).ok());
  // {C, A} with B added and C removed leaves {A, B}, read through a new store and therefore from
  // the file.
  EXPECT_EQ(Known(*store_in(dir), "c1"), GUIDs({"A", "B"}));
  // An unfamiliar layout is not a damaged file, so taking the whole read must not log a parse
  // failure.
  EXPECT_EQ(log->Count("Failed to parse voucher ID store"), 0u);
}

// A large set leaves for its file in pieces; what is read back is the set, beside the other company's,
// and a moved-in set is the same as a copied one.
TEST(KnownGUIDStoreTest, ALargeSetIsWrittenInPiecesAndReadBackWhole) {
  testing::TempDir dir;
  ManualScheduler clock(kNow);
  auto log = std::make_shared<testing::CapturingSink>();
  GUIDSet::Builder builder;
  // The names add up to more than 3 MB. They also arrive out of byte order, since "10-" sorts
  // before "2-", so Build has to order them.
  for (int i = 0; i < 120000; ++i) builder.Add("voucher-guid-" + std::to_string(i) + "-00000001");
  GUIDSet large = std::move(builder).Build();
  // Copied before the set is moved into the store, because large can no longer be relied on after
  // that.
  const GUIDSet expected = large;
  {
    KnownGUIDStore store(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
    // Written first, so that saving the large set has to carry this company along in the same
    // file.
    ASSERT_TRUE(store.SetKnownGUIDs("small", GUIDSet::Of({"A"})).ok());
    ASSERT_TRUE(store.SetKnownGUIDs("large", std::move(large)).ok());
  }
  KnownGUIDStore reloaded(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  const auto read = reloaded.GetKnownGUIDs("large");
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(*read == expected);
  EXPECT_EQ(Known(reloaded, "small"), GUIDs({"A"}));
  EXPECT_EQ(log->Count("Failed to parse voucher ID store"), 0u);
}

// The file is read as it is parsed; whatever it holds, a company's baseline is what the list says or
// nothing at all, and a file that breaks the form loads nothing.
TEST(KnownGUIDStoreTest, ReadsWhatTheFileSaysAndRefusesWhatBreaksItsForm) {
  using Baselines = std::map<std::string, std::optional<std::vector<std::string>>>;
  // Several companies can be expected per file, because one bad entry must also discard the good
  // ones read before it.
  struct Case {
    const char* content;
    const char* warning;  // "" when none
    Baselines expected;   // for companies "c" and "d"
  };
  // Rules worth noting among the cases: an entry without a list, or with a null one, is an empty
  // baseline; null "companies" gives no baseline; of two entries for the same company the later
  // wins, so "c" holds just "b"; text after the closing brace voids everything; and a bad list
  // under "c" also loses the valid "d" that came first.
  const Case cases[] = {
      {R"({"companies":{"c":{"knownVoucherGuids":["b","a","b"],"updatedAt":"t","x":{"y":[1,{"z":[]}]}},)"
       R"("d":{"updatedAt":5}},"other":[{"companies":1}]})",
       "",
       {{"c", GUIDs({"a", "b"})}, {"d", GUIDs({})}}},
      {"null", "", {{"c", std::nullopt}, {"d", std::nullopt}}},
      // The form the store writes, and the same with what only a general reader handles.
      {"{ \"companies\" : {\"c\": {\"knownVoucherGuids\": [\"b\", \"a\", \"\"], \"updatedAt\": \"t\"},\n"
       "\"d\":{\"knownVoucherGuids\":[]}}}\n",
       "",
       {{"c", GUIDs({"a", "b"})}, {"d", GUIDs({})}}},
      {R"({"companies":{"c":{"knownVoucherGuids":["a\u0062","\u00e9"]}}})",
       "",
       {{"c", GUIDs({"ab", "\u00e9"})}, {"d", std::nullopt}}},
      {R"({"companies":{"c":{"knownVoucherGuids":["a"],"updatedAt":"t"}}} x)",
       "invalid JSON",
       {{"c", std::nullopt}}},
      {R"({"companies":null})", "", {{"c", std::nullopt}, {"d", std::nullopt}}},
      {R"({"companies":{"c":5,"d":{"knownVoucherGuids":null}}})", "", {{"c", GUIDs({})}, {"d", GUIDs({})}}},
      {R"({"companies":{"c":{"knownVoucherGuids":["a"]},"c":{"knownVoucherGuids":["b"]}}})",
       "",
       {{"c", GUIDs({"b"})}, {"d", std::nullopt}}},
      {"[]", "invalid JSON", {{"c", std::nullopt}, {"d", std::nullopt}}},
      {R"({"companies":{"c":{"knownVoucherGuids":["a"])", "invalid JSON", {{"c", std::nullopt}}},
      {R"({"companies":[]})", R"("companies" is not an object)", {{"c", std::nullopt}}},
      {R"({"companies":{"d":{"knownVoucherGuids":["a"]},"c":{"knownVoucherGuids":{}}}})",
       R"("knownVoucherGuids" is not a list)",
       {{"c", std::nullopt}, {"d", std::nullopt}}},
      {R"({"companies":{"c":{"knownVoucherGuids":"a"}}})",
       R"("knownVoucherGuids" is not a list)",
       {{"c", std::nullopt}}},
      {R"({"companies":{"c":{"knownVoucherGuids":["a",1]}}})", "a GUID is not text", {{"c", std::nullopt}}},
  };
  for (const Case& test : cases) {
    testing::TempDir dir;
    testing::WriteFile(dir.File("voucher_ids.json"), test.content);
    auto log = std::make_shared<testing::CapturingSink>();
    KnownGUIDStore store(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log));
    for (const auto& [company, expected] : test.expected) {
      EXPECT_EQ(Known(store, company), expected) << test.content << " / " << company;
    }
    EXPECT_EQ(log->Count("Failed to parse voucher ID store"), *test.warning != '\0' ? 1u : 0u)
        << test.content;
    if (*test.warning != '\0') {
      // The detail is logged as a JSON string, so the expected text is dumped the same way; its
      // inner quotes are then escaped exactly as they are in the log.
      EXPECT_EQ(log->Count(nlohmann::json(test.warning).dump()), 1u) << test.content;
    }
  }
}

TEST(KnownGUIDStoreTest, AFailedSaveIsReturnedAndKeptInMemory) {
  testing::TempDir dir;
  // An ordinary file stands where the store needs a directory, so creating "blocker/data" fails
  // whatever the permissions are.
  testing::WriteFile(dir.File("blocker"), "x");
  auto log = std::make_shared<testing::CapturingSink>();
  KnownGUIDStore store(kLedgerIDStoreNames, dir.File("blocker/data"), testing::CapturingLogger(log));
  EXPECT_FALSE(store.SetKnownGUIDs("cmp", GUIDSet::Of({"g"})).ok());
  // Memory keeps the new set though the save failed, so the rest of the run works with it; the
  // caller learns of the failure only from the returned result.
  EXPECT_EQ(Known(store, "cmp"), GUIDs({"g"}));
  EXPECT_EQ(log->Count("Failed to create ledger ID store directory"), 1u);

  // The same set again is written now that it can be: the file never saw it.
  ASSERT_TRUE(std::filesystem::remove(dir.File("blocker")));
  // Skipping a set because it equals the one in memory would be wrong here; the comparison has to
  // be with what was actually saved.
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", GUIDSet::Of({"g"})).ok());
  EXPECT_NE(testing::ReadFileOrEmpty(dir.File("blocker/data/ledger_ids.json")).find("\"g\""),
            std::string::npos);
}

TEST(KnownGUIDStoreTest, AnUnchangedSetIsNotWrittenAgain) {
  testing::TempDir dir;
  ManualScheduler clock(kNow);
  auto log = std::make_shared<testing::CapturingSink>();
  KnownGUIDStore store(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", GUIDSet::Of({"A", "B"})).ok());
  const std::string first = testing::ReadFileOrEmpty(dir.File("voucher_ids.json"));
  // Without the advance a rewrite would produce the same bytes, and the next check could not tell
  // it from no write at all.
  clock.AdvanceBy(std::chrono::hours(1));
  // Another order and a repeated "A" still make the same set, so updatedAt stays at the first
  // save.
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", GUIDSet::Of({"B", "A", "A"})).ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("voucher_ids.json")), first);
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", GUIDSet::Of({"A"})).ok());
  const std::string changed = testing::ReadFileOrEmpty(dir.File("voucher_ids.json"));
  EXPECT_NE(changed, first);
  // The new set is stamped with the time of its own save, one hour after 11:37:23.
  EXPECT_NE(changed.find("12:37:23Z"), std::string::npos) << changed;
}

// What a restart must not forget: the probe baseline with its voucher-scan floor (a run that failed
// part-way left it below the watermark), and the requests Tally could not answer, for a day.
TEST(ProbeStateTest, SurvivesARestart) {
  testing::TempDir dir;
  auto log = std::make_shared<testing::CapturingSink>();
  const ProbeBaseline baseline{68, 245, 40, 12, "2025-12-14T11:37:23Z", 17};
  {
    // Both stores are destroyed at the end of the block, so the pair created after it can know
    // only what is on disk.
    ProbeBaselineStore probes(dir.path(), testing::CapturingLogger(log));
    probes.Set("cmp", baseline);
    RefusedRequests refusals(dir.path(), testing::CapturingLogger(log));
    refusals.Remember("http://127.0.0.1:9000", kDayCountRequest, "timed out", kNow);
  }
  ProbeBaselineStore probes(dir.path(), testing::CapturingLogger(log));
  EXPECT_EQ(probes.Get("cmp"), baseline);
  RefusedRequests refusals(dir.path(), testing::CapturingLogger(log));
  // A refusal holds while less than a day has passed: at 23 hours it is still returned with its
  // reason, and at exactly 24 hours it no longer is.
  EXPECT_EQ(refusals.Refusal("http://127.0.0.1:9000", kDayCountRequest, kNow + std::chrono::hours(23)),
            "timed out");
  EXPECT_EQ(refusals.Refusal("http://127.0.0.1:9000", kDayCountRequest, kNow + std::chrono::hours(24)),
            std::nullopt)
      << "asked again after a day";
  EXPECT_EQ(refusals.Refusal("http://127.0.0.1:9000", kDayCountRequest, kNow - std::chrono::hours(1)),
            std::nullopt)
      << "a clock set back asks again";
  EXPECT_EQ(refusals.Refusal("http://10.0.0.5:9000", kDayCountRequest, kNow), std::nullopt)
      << "another Tally";
  // Refusals are kept by address and request together, so one request that timed out does not hold
  // back another to the same Tally.
  EXPECT_EQ(refusals.Refusal("http://127.0.0.1:9000", kProbeRequest, kNow), std::nullopt);
}

}  // namespace
}  // namespace brenvault::sync
