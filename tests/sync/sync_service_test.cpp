// The sync service against both simulators, in this process, over real loopback sockets.
#include "sync/sync_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "records/progress_text.h"
#include "support/simulated_books.h"
#include "sync/alter_id_step.h"
#include "sync/change_detection.h"
#include "sync/csv_rows.h"
#include "sync/date_windows.h"

namespace brenvault::sync {
namespace {

using nlohmann::json;

using SyncServiceTest = testing::SimulatedBooksTest;

TEST_F(SyncServiceTest, NotPairedEndsTheRunBeforeTallyIsAsked) {
  // Pair is left out on purpose, so the run has no credentials when it begins.
  Start(1);
  const SyncStatus status = connector_.sync->SyncManualNow();
  EXPECT_EQ(status.last_sync_status, "error");
  EXPECT_EQ(status.last_error, "connector not paired. Please pair from mobile app");
  EXPECT_FALSE(status.last_sync_at.has_value());
  // The simulator's own request log is the evidence that the pairing check comes before any Tally
  // traffic. The error is also written to the store, not just returned, as the last line checks.
  EXPECT_TRUE(Admin(static_cast<int>(tally_port_), "/admin/requests").empty());
  EXPECT_EQ(store_->GetLastSyncStatus(), "error");
}

TEST_F(SyncServiceTest, OnlyAggregateCompaniesIsASuccessWithNothingSent) {
  Start(0);
  Pair();
  const SyncStatus status = connector_.sync->SyncManualNow();
  EXPECT_EQ(status.last_sync_status, "success");
  EXPECT_EQ(status.items_synced, 0);
  // The sync time is set even though nothing was sent: having nothing to do counts as a completed
  // run, unlike the unpaired case, which leaves it empty.
  EXPECT_TRUE(status.last_sync_at.has_value());
  EXPECT_EQ(log_->Count("[SYNC] Skipping aggregate Tally company"), 1u);
  JsonWriter writer;
  WriteJson(writer, status);
  // The timestamp differs from run to run, so the text is matched on both sides of it. This still
  // fixes the member order, the null error and the absence of a progress member.
  EXPECT_TRUE(writer.text().starts_with(R"({"isRunning":false,"lastSyncAt":")")) << writer.text();
  EXPECT_TRUE(writer.text().ends_with(R"(","lastSyncStatus":"success","lastError":null,"itemsSynced":0})"))
      << writer.text();
}

// The initial sync streams the history from Tally to the CSV file; what it uploads and stores must be
// exactly what exporting the whole fetched list gives.
TEST_F(SyncServiceTest, TheStreamedInitialSyncSendsAndStoresWhatTheWholeListWould) {
  Start(1, tallysim::SafeQuirks());
  Pair();
  ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status, "success");
  const std::string company = Admin(static_cast<int>(tally_port_), "/admin/world")["companies"][0]["name"];
  const std::string company_id = store_->GetCachedCompanyID(company);
  ASSERT_FALSE(company_id.empty());

  // Reads through the connector's own Tally client, so the reference list is parsed by the same
  // code as the sync and a difference can only come from how the two paths gather and export it.
  const WindowFetch fetch = [this](const std::string& name, const std::string& from, const std::string& to) {
    return connector_.tally->GetVouchers(name, from, to);
  };
  auto listed =
      FetchInitialVouchersChunked(company, "20000101", LocalCompactDate(SystemClock()()), fetch, Logger_());
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // Guards against a comparison that would pass on an empty or tiny history.
  ASSERT_GT(listed->size(), 100u);
  // The header followed by the rows in list order is compared as one string, so the order of
  // vouchers in the upload matters as much as their content.
  std::string csv;
  AppendCsvHeader(csv, kVoucherCsvHeader);
  for (const tally::Voucher& voucher : *listed) ASSERT_TRUE(AppendCsvRows(csv, voucher).ok());

  const std::vector<std::string> uploaded = cloud_sim_->UploadedFiles(company_id, "vouchers");
  ASSERT_EQ(uploaded.size(), 1u);
  // A plain boolean check keeps a mismatch from printing two whole CSV files.
  EXPECT_TRUE(uploaded[0] == csv) << "the uploaded voucher file differs from the list's export";
  EXPECT_EQ(connector_.sync_state->checksums.GetChecksum(company_id, "vouchers"), CalculateChecksum(*listed));
  // The lookup returns a null pointer when no set is stored, so this has to stop the test before
  // the next line dereferences it.
  ASSERT_NE(connector_.sync_state->voucher_ids.GetKnownGUIDs(company_id), nullptr);
  EXPECT_TRUE(*connector_.sync_state->voucher_ids.GetKnownGUIDs(company_id) ==
              VoucherGUIDsFromVouchers(*listed));
  EXPECT_EQ(store_->GetCompanyLastVoucherAlterID(company_id), MaxAlterID(*listed));
}

TEST_F(SyncServiceTest, AutoSyncRunsAtOnceThenOnEveryTickUntilStopped) {
  using namespace std::chrono_literals;
  // Today, so the simulated books (dated up to today) are all within the runs' reach.
  const auto time = std::make_shared<ManualScheduler>(SystemClock()());
  // Ticks fifteen minutes apart can be driven by advancing this time source instead of waiting for
  // them.
  scheduler_ = time;
  Start(1);
  Pair();
  store_->SetAll(json{{"syncIntervalMinutes", 15}});
  const auto runs = [this] { return log_->Count("[SYNC] Starting multi-company sync cycle..."); };

  connector_.sync->StartAutoSync();
  connector_.sync->StartAutoSync();  // already running: nothing more
  // Advancing by nothing still runs work that is already due, which is how the immediate first run
  // happens. A count of 1 also shows that the second start did not add a run.
  time->AdvanceBy(0ms);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(connector_.sync->GetStatus().last_sync_status, "success");
  // The run's waits for the cloud's imports took some of the time source's seconds.
  ASSERT_LT(time->Elapsed(), 10s);
  // Suppose the first run used 4 seconds: the clock now reads 14:54, short of the tick, and ten
  // seconds later 15:04, just past it. Any use below the 10 seconds asserted above works the same
  // way.
  time->AdvanceBy(15min - 10s);
  EXPECT_EQ(runs(), 1u);
  time->AdvanceBy(10s);
  EXPECT_EQ(runs(), 2u);
  // Three more intervals bring the count from 2 to 5.
  time->AdvanceBy(45min);
  EXPECT_EQ(runs(), 5u);

  connector_.sync->StopAutoSync();
  // Nothing may stay scheduled after the stop; the extra hour then confirms that no tick fires.
  EXPECT_EQ(time->Pending(), 0u);
  time->AdvanceBy(1h);
  EXPECT_EQ(runs(), 5u);
}

TEST_F(SyncServiceTest, OnlyOneRunAtATime) {
  Start(1);
  Pair();
  ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status,
            "success");  // the long first run, without latency
  Admin(static_cast<int>(tally_port_), "/admin/faults", json{{"latencyMs", 150}});
  // Between here and the join only non-fatal checks are used. A fatal one would return early and
  // destroy a joinable thread, which ends the whole process.
  std::thread first([&] { connector_.sync->SyncManualNow(); });
  // The first run has begun once the status says so (it lasts well beyond, at 150 ms an answer).
  for (int i = 0; i < 1000 && !connector_.sync->GetStatus().is_running; ++i) {
    // At 5 ms a turn, the loop waits about 5 seconds at most, so a run that does not start fails
    // the checks below instead of hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The second call returns the current status at once instead of waiting, so it reports the other
  // thread's run as running and no items of its own.
  const SyncStatus skipped = connector_.sync->SyncAutoNow();
  EXPECT_TRUE(skipped.is_running);
  EXPECT_EQ(skipped.items_synced, 0);
  first.join();
  EXPECT_EQ(log_->Count("Sync already in progress, skipping"), 1u);
  EXPECT_FALSE(connector_.sync->GetStatus().is_running);
}

// While a run goes, the status says which company of how many and which category is being sent;
// when it ends the member is gone and the status reads as before.
TEST_F(SyncServiceTest, ARunningSyncReportsItsProgressAndAnIdleOneNone) {
  Start(1);  // and one aggregate company, skipped but counted
  Pair();
  const size_t company_count = Admin(static_cast<int>(tally_port_), "/admin/world")["companies"].size();
  Admin(static_cast<int>(tally_port_), "/admin/faults", json{{"latencyMs", 5}});
  std::atomic<bool> done = false;
  std::thread run([&] {
    (void)connector_.sync->SyncManualNow();
    done = true;
  });
  std::vector<SyncProgress> seen;
  while (!done) {
    const SyncStatus status = connector_.sync->GetStatus();
    if (status.progress && (seen.empty() || !(seen.back() == *status.progress))) {
      seen.push_back(*status.progress);
      JsonWriter writer;
      WriteJson(writer, status);
      const SyncStatus read = ReadSyncStatus(json::parse(writer.text()));
      ASSERT_TRUE(read.progress.has_value()) << writer.text();
      EXPECT_TRUE(*read.progress == *status.progress) << writer.text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.join();

  ASSERT_FALSE(seen.empty());
  std::set<std::string> companies;
  std::set<std::string> categories;
  int64_t last_index = 0;
  for (const SyncProgress& progress : seen) {
    EXPECT_EQ(progress.company_count, static_cast<int64_t>(company_count));
    EXPECT_GE(progress.company_index, last_index) << "companies are reported in order";
    last_index = progress.company_index;
    companies.insert(progress.company);
    if (!progress.category.empty()) categories.insert(progress.category);
  }
  EXPECT_FALSE(companies.contains("")) << "every report names its company";
  EXPECT_TRUE(categories.contains("vouchers"));
  EXPECT_TRUE(categories.contains("import")) << "a first sync waits for the cloud's import";
  // The voucher history says how much of what Tally counts is done; nothing else claims a share.
  bool counted = false;
  int64_t last_done = 0;
  for (const SyncProgress& progress : seen) {
    if (!progress.total) {
      EXPECT_FALSE(progress.done || progress.seconds_left);
      continue;
    }
    counted = true;
    EXPECT_EQ(progress.category, "vouchers");
    ASSERT_TRUE(progress.done.has_value());
    EXPECT_LE(*progress.done, *progress.total);
    EXPECT_GE(*progress.done, last_done) << "the share done only grows";
    last_done = *progress.done;
  }
  EXPECT_TRUE(counted) << "the first sync's vouchers report a share done";

  const SyncStatus idle = connector_.sync->GetStatus();
  EXPECT_FALSE(idle.progress.has_value());
  JsonWriter writer;
  WriteJson(writer, idle);
  EXPECT_EQ(writer.text().find("progress"), std::string::npos) << writer.text();
}

// The time left is the rest at the rate so far: none before there is a rate, and none that is not a
// sane number of seconds.
TEST(ShareDoneTest, SaysTheTimeLeftOnlyWhenThereIsARate) {
  struct Case {
    int64_t done, total;
    double elapsed;
    std::optional<int64_t> done_shown, total_shown, seconds_left;
  };
  const std::vector<Case> cases = {
      {0, 1000, 0, 0, 1000, std::nullopt},    // just begun: a total, no rate yet
      {250, 1000, 60, 250, 1000, 180},        // a quarter in a minute: three more
      {1000, 1000, 90, 1000, 1000, 0},        // all done
      {1500, 1000, 90, 1000, 1000, 0},        // more than counted (added meanwhile): done, not 150 %
      {-5, 1000, 10, 0, 1000, std::nullopt},  // a negative share is none
      {1, 1000000000, 3600, 1, 1000000000, std::nullopt},     // a stalled rate: no time that means nothing
      {10, 0, 10, std::nullopt, std::nullopt, std::nullopt},  // nothing counted: no share at all
      {10, -3, 10, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    SyncProgress progress;
    progress.seconds_left = 99;
    SetShareDone(progress, c.done, c.total, c.elapsed);
    EXPECT_EQ(progress.done, c.done_shown);
    EXPECT_EQ(progress.total, c.total_shown);
    EXPECT_EQ(progress.seconds_left, c.seconds_left);
  }
}

// The console's line: the share only where it is sane, the time left in words a person reads.
TEST(ShareDoneTest, TheConsoleLineSaysTheShareAndTheTimeLeft) {
  struct Case {
    std::optional<int64_t> done, total, seconds_left;
    const char* text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "company 2 of 3 (Sharma Traders), vouchers"},
      {41200, 100000, 190,
       "company 2 of 3 (Sharma Traders), vouchers: 41,200 of 100,000 (41%), about 3 min left"},
      {5, 1000000, std::nullopt, "company 2 of 3 (Sharma Traders), vouchers: 5 of 1,000,000 (0%)"},
      {999, 1000, 20,
       "company 2 of 3 (Sharma Traders), vouchers: 999 of 1,000 (99%), less than a minute left"},
      {10, 1000, 7800, "company 2 of 3 (Sharma Traders), vouchers: 10 of 1,000 (1%), about 2 h 10 min left"},
      {1500, 1000, 0, "company 2 of 3 (Sharma Traders), vouchers"},
      {10, 0, 0, "company 2 of 3 (Sharma Traders), vouchers"},
      {10, 1000, -4, "company 2 of 3 (Sharma Traders), vouchers: 10 of 1,000 (1%)"},
  };
  for (const Case& c : cases) {
    SyncProgress progress;
    progress.company_index = 2;
    progress.company_count = 3;
    progress.company = "Sharma Traders";
    progress.category = "vouchers";
    progress.done = c.done;
    progress.total = c.total;
    progress.seconds_left = c.seconds_left;
    EXPECT_EQ(ProgressText(progress), c.text);
  }
}

TEST_F(SyncServiceTest, ARejectedUploadKeepsTheChecksumAndIsSentAgain) {
  Start(1);
  Pair();
  ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status, "success");
  const json world = Admin(static_cast<int>(tally_port_), "/admin/world");
  // After a full sync the checksums match and unchanged data is not uploaded. The stock change
  // gives the next run something to send, and so something for the cloud to refuse.
  Admin(static_cast<int>(tally_port_), "/admin/change",
        json{{"op", "set-stock"},
             {"company", world["companies"][0]["name"]},
             {"item", world["companies"][0]["stock_items"][0]["name"]},
             {"value", 9.5}});
  // One server error is enough for the next run to fail and is used up by it, so the retry meets a
  // working cloud.
  Admin(cloud_port_, "/admin/faults", json{{"http5xx", 1}});
  const SyncStatus failed = connector_.sync->SyncManualNow();
  EXPECT_EQ(failed.last_sync_status, "error");
  EXPECT_EQ(failed.last_error, "all companies failed to sync (1 failures)");
  EXPECT_EQ(log_->Count("[CHECKSUM] Keeping old checksum due to upload failure"), 1u);
  // The books do not change again before this run. It sends the item only because the old checksum
  // was kept; had the new one been stored, the data would look already sent.
  const SyncStatus retried = connector_.sync->SyncManualNow();
  EXPECT_EQ(retried.last_sync_status, "success");
  EXPECT_GE(retried.items_synced, 1);
}

TEST_F(SyncServiceTest, UnauthorizedMidRunClearsCredentialsAndTheNextRunStopsEarly) {
  Start(2);
  Pair();
  ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status, "success");
  const json world = Admin(static_cast<int>(tally_port_), "/admin/world");
  // Both companies need a pending change, since each must have something to upload for the run to
  // fail for both.
  for (int c = 0; c < 2; ++c) {
    Admin(static_cast<int>(tally_port_), "/admin/change",
          json{{"op", "set-stock"},
               {"company", world["companies"][c]["name"]},
               {"item", world["companies"][c]["stock_items"][0]["name"]},
               {"value", 3.25}});
  }
  // Access is withdrawn on the cloud's side only; the connector still holds its credentials and
  // learns of it from the 401 during the run.
  Admin(cloud_port_, "/admin/revoke", json::object());
  const SyncStatus failed = connector_.sync->SyncManualNow();
  EXPECT_EQ(failed.last_error, "all companies failed to sync (2 failures)");
  EXPECT_FALSE(store_->IsPaired());
  EXPECT_EQ(log_->Count("connector unpaired: API returned 401 Unauthorized"),
            2u);  // upload, then the company
  // Matching the quoted msg member counts only log lines with exactly this message, one for each
  // company.
  EXPECT_EQ(log_->Count("\"msg\":\"[SYNC] Company sync failed\""), 2u);
  EXPECT_EQ(connector_.sync->SyncManualNow().last_error, "connector not paired. Please pair from mobile app");
}

}  // namespace
}  // namespace brenvault::sync
