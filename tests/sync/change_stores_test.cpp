#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "support/capturing_sink.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "sync/change_detection.h"
#include "sync/checksum_cache.h"
#include "sync/known_guid_store.h"

namespace brenvault::sync {
namespace {

const SystemTime kNow = SystemTime(std::chrono::seconds(1765712243));  // 2025-12-14T11:37:23Z

TEST(ChecksumTest, StableAndSensitiveToAnyField) {
  std::vector<tally::Group> groups = {{"Sales Accounts", "", true, "income"},
                                      {"Cash <A&B>", "Current Assets", false, "asset"}};
  const std::string first = CalculateChecksum(groups);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(CalculateChecksum(groups), first);
  groups[1].category = "liability";
  EXPECT_NE(CalculateChecksum(groups), first);
  EXPECT_EQ(CalculateChecksum(std::vector<tally::Group>{}),
            "d751713988987e9331980363e24189ce");  // MD5 of "[]"
  tally::ProfitAndLossReport report;
  report.net_profit = std::nan("");
  EXPECT_EQ(CalculateChecksum(report), "");
}

TEST(ChecksumTest, GuidSetsAndDeletions) {
  EXPECT_EQ(UniqueSortedStrings({"B", "A", "", "B", "a"}), (std::vector<std::string>{"A", "B", "a"}));
  std::vector<tally::Voucher> vouchers(3);
  vouchers[0].tally_guid = "g2";
  vouchers[1].tally_guid = "g1";
  EXPECT_EQ(VoucherGUIDsFromVouchers(vouchers), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(DiffDeletedGUIDs({"a", "b", "c", ""}, {"b"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(DiffDeletedGUIDs({"d", "a", "c", "d"}, {"c", "b", "a"}), (std::vector<std::string>{"d"}));
}

class ChecksumCacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  testing::FakeClock clock_{kNow};
  ChecksumCache Make() {
    return ChecksumCache(dir_.path(), testing::CapturingLogger(log_), clock_.AsClock());
  }
};

TEST_F(ChecksumCacheTest, FileFormatAndRoundTrip) {
  {
    ChecksumCache cache = Make();
    EXPECT_EQ(cache.GetChecksum("cmp_b", "groups"), "");
    cache.SetChecksum("cmp_b", "groups", "0123456789abcdef0123456789abcdef");
    cache.SetChecksum("cmp_a", "profit_and_loss", "p");
    cache.SetChecksum("cmp_a", "nonsense", "x");
    cache.UpdateLastChecked("cmp_a");
  }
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
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"{}", false}, {"{not json", true}, {"[1]", true}, {R"({"c":{"groups":5}})", true}};
  for (const auto& [content, warns] : cases) {
    testing::WriteFile(dir_.File("checksums.json"), content);
    auto sink = std::make_shared<testing::CapturingSink>();
    ChecksumCache cache(dir_.path(), testing::CapturingLogger(sink), clock_.AsClock());
    EXPECT_EQ(cache.GetChecksum("c", "groups"), "") << content;
    EXPECT_EQ(sink->Count("Failed to parse checksums file"), warns ? 1u : 0u) << content;
  }
}

TEST(KnownGuidStoreTest, NormalisesAndTellsABaselineFromNone) {
  testing::TempDir dir;
  testing::FakeClock clock(kNow);
  auto log = std::make_shared<testing::CapturingSink>();
  {
    KnownGuidStore store(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
    EXPECT_FALSE(store.GetKnownGUIDs("cmp").has_value());
    ASSERT_TRUE(store.SetKnownGUIDs("cmp", {"B", "A", "", "B"}).ok());
    ASSERT_TRUE(store.SetKnownGUIDs("empty", {}).ok());
  }
  EXPECT_EQ(
      testing::ReadFileOrEmpty(dir.File("voucher_ids.json")),
      "{\n  \"companies\": {\n    \"cmp\": {\n      \"knownVoucherGuids\": [\n        \"A\",\n        \"B\"\n"
      "      ],\n      \"updatedAt\": \"2025-12-14T11:37:23Z\"\n    },\n    \"empty\": {\n"
      "      \"knownVoucherGuids\": [],\n      \"updatedAt\": \"2025-12-14T11:37:23Z\"\n    }\n  }\n}");
  KnownGuidStore reloaded(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  EXPECT_EQ(reloaded.GetKnownGUIDs("cmp").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(reloaded.GetKnownGUIDs("empty").has_value());
  EXPECT_TRUE(reloaded.GetKnownGUIDs("empty")->empty());

  testing::WriteFile(dir.File("ledger_ids.json"), "{}");
  KnownGuidStore ledgers(kLedgerIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  EXPECT_FALSE(ledgers.GetKnownGUIDs("cmp").has_value());
  testing::WriteFile(dir.File("ledger_ids.json"), "garbage");
  KnownGuidStore broken(kLedgerIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  EXPECT_EQ(log->Count("Failed to parse ledger ID store"), 1u);
}

TEST(KnownGuidStoreTest, AFailedSaveIsReturnedAndKeptInMemory) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("blocker"), "x");
  auto log = std::make_shared<testing::CapturingSink>();
  KnownGuidStore store(kLedgerIDStoreNames, dir.File("blocker/data"), testing::CapturingLogger(log));
  EXPECT_FALSE(store.SetKnownGUIDs("cmp", {"g"}).ok());
  EXPECT_EQ(store.GetKnownGUIDs("cmp").value_or(std::vector<std::string>{}), std::vector<std::string>{"g"});
  EXPECT_EQ(log->Count("Failed to create ledger ID store directory"), 1u);

  // The same set again is written now that it can be: the file never saw it.
  ASSERT_EQ(::unlink(dir.File("blocker").c_str()), 0);
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", {"g"}).ok());
  EXPECT_NE(testing::ReadFileOrEmpty(dir.File("blocker/data/ledger_ids.json")).find("\"g\""),
            std::string::npos);
}

TEST(KnownGuidStoreTest, AnUnchangedSetIsNotWrittenAgain) {
  testing::TempDir dir;
  testing::FakeClock clock(kNow);
  auto log = std::make_shared<testing::CapturingSink>();
  KnownGuidStore store(kVoucherIDStoreNames, dir.path(), testing::CapturingLogger(log), clock.AsClock());
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", {"A", "B"}).ok());
  const std::string first = testing::ReadFileOrEmpty(dir.File("voucher_ids.json"));
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", {"B", "A", "A"}).ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("voucher_ids.json")), first);
  ASSERT_TRUE(store.SetKnownGUIDs("cmp", {"A"}).ok());
  const std::string changed = testing::ReadFileOrEmpty(dir.File("voucher_ids.json"));
  EXPECT_NE(changed, first);
  EXPECT_NE(changed.find("12:37:23Z"), std::string::npos) << changed;
}

}  // namespace
}  // namespace brenvault::sync
