// Asking Tally only for what changed: the decision table, and whole runs against the simulators in
// this process, where the cloud must end up holding exactly what a whole read would have sent.
#include "sync/change_probe.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "records/status_records.h"
#include "support/simulated_books.h"
#include "support/time_zone.h"

namespace brenvault::sync {
namespace {

using nlohmann::json;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
SystemTime At(const char* text) { return *ParseRfc3339(text); }

// One row of the table: the first fields are what the planner is given, from `scope` down is what
// it must answer. An absent `baseline` stands for a company with nothing to compare against, which
// is not the same as a baseline of zeros.
struct PlanCase {
  const char* name;
  std::optional<tally::CompanyChangeProbe> probe;  // absent: the probe failed
  std::optional<ProbeBaseline> baseline;
  int64_t voucher_watermark;
  const char* now;
  RunScope scope;
  bool vouchers_moved;
  bool masters_moved;
  const char* full_reason;
};

// The rows are read against these numbers. A probe of 100 and 50 equals them, so 105 and 50 means
// only vouchers moved, and 99 and 50 means a counter went back. The watermarks 90 and 40 must
// match those passed in, and the daily scan is measured from 06:00: 10:00 the same day is too
// early, 06:00 the next day is already due.
const ProbeBaseline kBase{100, 50, 90, 40, "2026-12-17T06:00:00Z", 90};

// Each reason for a whole read differs from the quiet row in one input, so a failing row points at
// one rule. Whenever the scope is full, both moved flags are expected true even if the counters
// are equal, because a whole read covers vouchers and masters alike.
TEST(ChangeProbePlan, DecisionTable) {
  const PlanCase cases[] = {
      {"unchanged", tally::CompanyChangeProbe{100, 50, ""}, kBase, 90, "2026-12-17T10:00:00Z",
       RunScope::kProbeOnly, false, false, ""},
      {"vouchers only", tally::CompanyChangeProbe{105, 50, ""}, kBase, 90, "2026-12-17T10:00:00Z",
       RunScope::kChanges, true, false, ""},
      {"masters only", tally::CompanyChangeProbe{100, 51, ""}, kBase, 90, "2026-12-17T10:00:00Z",
       RunScope::kChanges, false, true, ""},
      {"both", tally::CompanyChangeProbe{101, 51, ""}, kBase, 90, "2026-12-17T10:00:00Z", RunScope::kChanges,
       true, true, ""},
      {"no baseline", tally::CompanyChangeProbe{100, 50, ""}, std::nullopt, 90, "2026-12-17T10:00:00Z",
       RunScope::kFull, true, true, "no_baseline"},
      {"an old Tally that rejects the probe", std::nullopt, kBase, 90, "2026-12-17T10:00:00Z",
       RunScope::kFull, true, true, "probe_failed"},
      {"a restored backup: the counter went back", tally::CompanyChangeProbe{99, 50, ""}, kBase, 90,
       "2026-12-17T10:00:00Z", RunScope::kFull, true, true, "probe_went_back"},
      {"a watermark moved by something else", tally::CompanyChangeProbe{100, 50, ""}, kBase, 0,
       "2026-12-17T10:00:00Z", RunScope::kFull, true, true, "watermark_moved"},
      {"the daily full scan", tally::CompanyChangeProbe{100, 50, ""}, kBase, 90, "2026-12-18T06:00:00Z",
       RunScope::kFull, true, true, "daily_full_scan"},
      {"a clock that went back", tally::CompanyChangeProbe{100, 50, ""}, kBase, 90, "2026-12-16T10:00:00Z",
       RunScope::kFull, true, true, "daily_full_scan"},
  };
  for (const PlanCase& c : cases) {
    PlanInputs inputs;
    if (c.probe) {
      inputs.probe = *c.probe;
    } else {
      // A failed probe reaches the planner as an error instead of counters; the row expects that
      // to end in a full run, not in a failed one.
      inputs.probe = Error("unreadable ALTVCHID \"\"");
    }
    inputs.baseline = c.baseline;
    inputs.voucher_watermark = c.voucher_watermark;
    // Equal to the baseline's ledger watermark in every row, so that only the voucher watermark
    // can cause "watermark_moved".
    inputs.ledger_watermark = 40;
    inputs.now = At(c.now);
    const RunPlan plan = PlanCompanyRun(inputs);
    EXPECT_EQ(plan.scope, c.scope) << c.name;
    EXPECT_EQ(plan.vouchers_moved, c.vouchers_moved) << c.name;
    EXPECT_EQ(plan.masters_moved, c.masters_moved) << c.name;
    EXPECT_EQ(plan.full_reason, c.full_reason) << c.name;
  }
}

// The first two calls share the date rule but not the outcome. Twelve hours inside 31 March are
// not due, yet five hours that cross into 1 April are, though far less than a day has passed. A
// last scan time that cannot be parsed counts as due, so a damaged value costs a whole read and
// not a missed one.
TEST(ChangeProbePlan, ANewFinancialYearReadsWhole) {
  // Pins the local zone, so that midnight before 1 April falls between the two times whatever
  // machine runs the test.
  testing::ScopedTimeZone zone("UTC");
  EXPECT_FALSE(FullScanDue("2027-03-31T08:00:00Z", At("2027-03-31T20:00:00Z"), kDefaultFullScanInterval));
  EXPECT_TRUE(FullScanDue("2027-03-31T20:00:00Z", At("2027-04-01T01:00:00Z"), kDefaultFullScanInterval));
  EXPECT_TRUE(FullScanDue("not a time", At("2027-04-01T01:00:00Z"), kDefaultFullScanInterval));
}

// Matches the whole text, so "AllVouchers" does not count "AllVouchers filtered".
size_t CountOf(const std::vector<std::string>& ids, const std::string& id) {
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

class ChangeProbeRunTest : public testing::SimulatedBooksTest {
 protected:
  // Must be in place before Start, so that the connector runs on the clock which the tests move by
  // hand.
  void SetUp() override { scheduler_ = time_; }

  void StartPaired(const json& faults = json::object()) {
    Start(1, {"cancelled", "orders"});
    Pair();
    if (!faults.empty()) Admin(Tally(), "/admin/faults", faults);
    ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status, "success");
    const json world = Admin(Tally(), "/admin/world");
    company_ = world["companies"][0]["name"];
    company_id_ = store_->GetCachedCompanyID(company_);
    vouchers_ = world["companies"][0]["vouchers"];
    // The first sync kept every voucher's day, cancelled ones and orders included: the first check
    // scans only a day holding a voucher without GUID, whose day no record told.
    EXPECT_LE(CountOf(RunAndListRequests(), "VoucherAlterIDScan"), 2u);
  }
  int Tally() const { return static_cast<int>(tally_port_); }

  // Runs once; answers the Tally requests it made, by collection or report name.
  std::vector<std::string> RunAndListRequests(SyncStatus* status = nullptr) {
    // Drops the requests of earlier runs, so that the list holds this run's alone.
    Admin(Tally(), "/admin/requests/clear", json::object());
    const SyncStatus finished = connector_.sync->SyncManualNow();
    EXPECT_EQ(finished.last_sync_status, "success") << finished.last_error.value_or("");
    if (status != nullptr) *status = finished;
    std::vector<std::string> ids;
    for (const json& request : Admin(Tally(), "/admin/requests")) {
      std::string id = request["id"];
      // The suffix keeps a filtered request apart from a whole one of the same name, which is the
      // difference most tests here count.
      if (!request["filters"].empty()) id += " filtered";
      ids.push_back(id);
    }
    return ids;
  }

  // Fills in the company and returns the simulator's answer. Callers check that answer for an
  // expected key, so a change that did not take hold stops the test before it can pass for the
  // wrong reason.
  json Change(json change) {
    change["company"] = company_;
    return Admin(Tally(), "/admin/change", change);
  }

  // The cloud's voucher GUIDs against the books' transactions.
  void ExpectCloudVouchersMatchBooks() {
    std::set<std::string> books;
    const json world = Admin(Tally(), "/admin/world");
    for (const json& v : world["companies"][0]["vouchers"]) {
      // Cancelled vouchers, sales orders and entries without a GUID are not expected among the
      // cloud's vouchers. Transaction must skip the same ones, or a test could alter a voucher
      // that this comparison ignores.
      if (v["cancelled"].get<bool>() || v["type"] == "Sales Order" || v["guid"] == "") continue;
      books.insert(v["guid"].get<std::string>());
    }
    std::set<std::string> cloud;
    for (const json& row : Admin(cloud_port_, "/admin/companies/" + company_id_ + "/tables/vouchers")) {
      cloud.insert(row["tally_id"].get<std::string>());
    }
    // Vouchers are looked up in two places in the simulated cloud, under different field names,
    // and the union is compared. A GUID found in both counts once.
    for (const json& record : Admin(cloud_port_, "/admin/companies/" + company_id_ + "/records/vouchers")) {
      cloud.insert(record["tallyGuid"].get<std::string>());
    }
    // Equality works both ways: a voucher that never arrived fails, and so does a deleted one that
    // stayed behind.
    EXPECT_EQ(cloud, books);
  }

  // Each transaction's number in the cloud, its latest record's over the first sync's row.
  void ExpectCloudNumbersMatchBooks() {
    std::map<std::string, std::string> cloud;
    for (const json& row : Admin(cloud_port_, "/admin/companies/" + company_id_ + "/tables/vouchers")) {
      cloud[row["tally_id"].get<std::string>()] = row["voucher_number"].get<std::string>();
    }
    for (const json& record : Admin(cloud_port_, "/admin/companies/" + company_id_ + "/records/vouchers")) {
      cloud[record["tallyGuid"].get<std::string>()] = record.value("voucherNumber", "");
    }
    size_t compared = 0;
    const json world = Admin(Tally(), "/admin/world");
    for (const json& v : world["companies"][0]["vouchers"]) {
      if (v["cancelled"].get<bool>() || v["type"] == "Sales Order" || v["guid"] == "") continue;
      EXPECT_EQ(cloud[v["guid"].get<std::string>()], v["number"].get<std::string>()) << v["guid"];
      ++compared;
    }
    EXPECT_GT(compared, 0u);
  }

  // Counts from zero over the snapshot, so Transaction(3) passes over three transactions and
  // returns the fourth. An index keeps naming the same voucher after others are cancelled or
  // deleted. Gives "" when the books hold too few.
  std::string Transaction(size_t skip) {
    for (const json& v : vouchers_) {
      if (v["cancelled"].get<bool>() || v["type"] == "Sales Order" || v["guid"] == "") continue;
      if (skip-- == 0) return v["guid"];
    }
    return "";
  }

  // Begins at the machine's present time; from there it moves by AdvanceBy and by the connector's
  // own waits, not by itself.
  std::shared_ptr<ManualScheduler> time_ = std::make_shared<ManualScheduler>(SystemClock()());
  std::string company_;
  std::string company_id_;
  json vouchers_;
};

// Nothing changed: the probe, an empty filtered scan and Tally's month fingerprints, which would have
// shown a deletion.
TEST_F(ChangeProbeRunTest, NothingChangedIsAFewSmallRequestsAndChangesAreAskedForAlone) {
  StartPaired();
  SyncStatus status;
  EXPECT_EQ(RunAndListRequests(&status),
            (std::vector<std::string>{"ListOfCompanies", "CompanyChangeProbe filtered",
                                      "VoucherAlterIDScan filtered", "VoucherFingerprints"}));
  ASSERT_EQ(status.tally_access.size(), 1u);
  EXPECT_EQ(status.tally_access[0].scope, "probed_only");
  EXPECT_EQ(status.items_synced, 0);

  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(3)}}).contains("alterId"));
  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(40)}}).contains("alterId"));
  ASSERT_TRUE(Change({{"op", "cancel-voucher"}, {"guid", Transaction(7)}}).contains("alterId"));
  const std::vector<std::string> ids = RunAndListRequests(&status);
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan filtered"), 1u);
  EXPECT_EQ(CountOf(ids, "AllVouchers filtered"), 1u);
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan"), 0u) << "no whole scan";
  EXPECT_EQ(CountOf(ids, "AllVouchers"), 0u);
  EXPECT_EQ(CountOf(ids, "LedgerAlterIDScan") + CountOf(ids, "AllGroups"), 0u) << "masters did not move";
  EXPECT_EQ(CountOf(ids, "AllStockItems"), 1u) << "stock balances follow vouchers";
  EXPECT_EQ(status.tally_access[0].scope, "changes");
  EXPECT_EQ(log_->Count("[VOUCHER_DELETE] Hard-deleted vouchers detected"), 1u) << "the cancelled voucher";
  ExpectCloudVouchersMatchBooks();
  EXPECT_EQ(RunAndListRequests().size(), 4u) << "and quiet again";
}

// A Tally that answers the probe but ignores the filter: its filtered scan holds vouchers at or below
// the floor, which the run does not take for the changes.
TEST_F(ChangeProbeRunTest, AFilteredScanHoldingOldVouchersIsNotTakenForTheChanges) {
  StartPaired(json{{"ignoreFilters", true}});
  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(4)}}).contains("alterId"));
  SyncStatus status;
  RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "full_voucher_scan");
  EXPECT_EQ(status.tally_access[0].reason,
            "the filtered voucher scan held vouchers at or below the watermark");
  ExpectCloudVouchersMatchBooks();
}

// The whole read comes as often as the administrators set, not at a fixed day.
TEST_F(ChangeProbeRunTest, TheWholeReadComesAsOftenAsSet) {
  StartPaired();
  store_->SetAll(json{{"fullReadHours", 2}});
  ASSERT_EQ(store_->GetFullReadHours(), 2);
  SyncStatus status;
  time_->AdvanceBy(std::chrono::minutes(119));
  RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "probed_only");
  time_->AdvanceBy(std::chrono::minutes(2));
  RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "full_scan");
  EXPECT_EQ(status.tally_access[0].reason, "daily_full_scan");
}

// A fingerprint TDL Tally holds unanswered (its error dialog) costs one time-out, not one every run:
// it is asked once in three runs, and without it each deletion is found by a whole scan.
TEST_F(ChangeProbeRunTest, ARequestTallyHoldsUnansweredIsAskedOnceInThreeRuns) {
  tally_timeout_ = std::chrono::milliseconds(400);
  StartPaired();
  Admin(Tally(), "/admin/faults", json{{"hangRequests", {"VoucherFingerprints"}}, {"hangMs", 1500}});
  size_t asked = 0;
  for (size_t run = 0; run < 3; ++run) {
    ASSERT_TRUE(Change({{"op", "delete-voucher"}, {"guid", Transaction(10 + run)}}).contains("guid"));
    SyncStatus status;
    asked += CountOf(RunAndListRequests(&status), "VoucherFingerprints");
    EXPECT_EQ(status.tally_access[0].scope, "full_voucher_scan");
    ExpectCloudVouchersMatchBooks();
  }
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(log_->Count("[TALLY] Tally could not answer a request; it is not asked again for a day"), 1u);
}

// Real Tally's shapes: a company without vouchers leaves ALTVCHID out, and vouchers and masters may
// count their alteration IDs apart. Either way a quiet company is one probe, and a change reads only
// its own kind.
TEST_F(ChangeProbeRunTest, ACompanyWithoutVouchersAndSeparateCountersStayQuiet) {
  Start(1, {"empty-company", "separate-counters"});
  Pair();
  ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status, "success");
  SyncStatus status;
  std::vector<std::string> ids = RunAndListRequests(&status);
  EXPECT_EQ(ids, (std::vector<std::string>{"ListOfCompanies", "CompanyChangeProbe filtered",
                                           "VoucherAlterIDScan filtered", "VoucherFingerprints",
                                           "CompanyChangeProbe filtered", "VoucherAlterIDScan filtered",
                                           "VoucherFingerprints"}));
  ASSERT_EQ(status.tally_access.size(), 2u);
  for (const TallyAccess& access : status.tally_access)
    EXPECT_EQ(access.scope, "probed_only") << access.company;

  const json world = Admin(Tally(), "/admin/world");
  company_ = world["companies"][0]["name"];
  company_id_ = store_->GetCachedCompanyID(company_);
  vouchers_ = world["companies"][0]["vouchers"];
  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(2)}}).contains("alterId"));
  ids = RunAndListRequests(&status);
  EXPECT_EQ(CountOf(ids, "AllVouchers filtered"), 1u) << "one company's change";
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan"), 0u) << "no day scanned";
  EXPECT_EQ(CountOf(ids, "LedgerAlterIDScan"), 0u) << "masters did not move";
  EXPECT_EQ(status.tally_access[0].scope, "changes");
  ExpectCloudVouchersMatchBooks();
  ASSERT_TRUE(
      Change({{"op", "alter-ledger"}, {"guid", world["companies"][0]["ledgers"][0]["guid"]}, {"phone", "99"}})
          .contains("alterId"));
  ids = RunAndListRequests(&status);
  EXPECT_EQ(CountOf(ids, "LedgerAlterIDScan"), 1u);
  EXPECT_EQ(CountOf(ids, "AllVouchers filtered") + CountOf(ids, "VoucherAlterIDScan"), 0u)
      << "vouchers did not move";
  EXPECT_EQ(status.tally_access[0].scope, "changes");
}

// The status says where each company's run spent its time, on the time source: here only the first
// sync's wait for the cloud's import takes (manual) time, its polls' pauses; Tally's answers and the
// voucher file take none.
TEST_F(ChangeProbeRunTest, TheStatusSaysWhereARunsTimeWent) {
  // Does not use StartPaired, because that would swallow the status of the first sync, the one
  // measured here.
  Start(1, {"cancelled", "orders"});
  Pair();
  const auto before = time_->Elapsed();
  const SyncStatus first = connector_.sync->SyncManualNow();
  ASSERT_EQ(first.tally_access.size(), 1u);
  const RunTimes& times = first.tally_access[0].times;
  EXPECT_GE(times.cloud_import_ms, 1);
  EXPECT_EQ(times.tally_vouchers_ms, 0);
  EXPECT_EQ(times.voucher_file_ms, 0);
  // Holds exactly because nothing but the sync moves the manual clock between the two readings.
  EXPECT_EQ(times.total_ms, (time_->Elapsed() - before).count());
  JsonWriter writer;
  WriteJson(writer, first);
  // Writes the status as JSON and reads it back, so a time or scope lost on either side shows up
  // as a difference.
  EXPECT_EQ(ReadSyncStatus(json::parse(writer.text())).tally_access, first.tally_access) << writer.text();

  const SyncStatus quiet = connector_.sync->SyncManualNow();
  ASSERT_EQ(quiet.tally_access.size(), 1u);
  EXPECT_EQ(quiet.tally_access[0].scope, "probed_only");
  EXPECT_EQ(quiet.tally_access[0].times, RunTimes{}) << "no import to wait for";
}

// Whether Tally moves its counter on a deletion is not documented: either way the deletion reaches
// the cloud in the next run, found by the fingerprints and a scan of its day alone; the daily whole
// read leaves the vouchers to them.
TEST_F(ChangeProbeRunTest, DeletionsReachTheCloudWhetherOrNotTheCounterMoves) {
  StartPaired();
  ASSERT_TRUE(Change({{"op", "delete-voucher"}, {"guid", Transaction(5)}}).contains("guid"));
  SyncStatus status;
  std::vector<std::string> ids = RunAndListRequests(&status);
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan"), 1u) << "its day alone";
  EXPECT_EQ(status.tally_access[0].scope, "changes");
  ExpectCloudVouchersMatchBooks();

  ASSERT_TRUE(Change({{"op", "deletions-move-probe"}, {"value", false}}).contains("deletionsMoveProbe"));
  ASSERT_TRUE(Change({{"op", "delete-voucher"}, {"guid", Transaction(9)}}).contains("guid"));
  ids = RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "probed_only") << "Tally gave no sign";
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan"), 1u) << "its day alone";
  ExpectCloudVouchersMatchBooks();
  time_->AdvanceBy(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultFullScanInterval));
  ids = RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "full_scan");
  EXPECT_EQ(status.tally_access[0].reason, "daily_full_scan");
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan") + CountOf(ids, "AllVouchers"), 0u) << "no voucher read whole";
  ExpectCloudVouchersMatchBooks();
}

// Automatic numbering: a voucher inserted early renumbers the later ones of its type, which keep their
// alteration IDs; the fingerprints' number sums show the days, and the cloud gets the new numbers.
TEST_F(ChangeProbeRunTest, RenumberedVouchersReachTheCloudInTheNextRun) {
  StartPaired();
  ASSERT_TRUE(Change({{"op", "automatic-numbering"}, {"value", true}}).contains("automaticNumbering"));
  const std::string early = vouchers_[vouchers_.size() / 2]["date"];
  ASSERT_TRUE(Change({{"op", "add-voucher"}, {"date", early}}).contains("guid"));
  SyncStatus status;
  const std::vector<std::string> ids = RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "changes") << status.tally_access[0].reason;
  EXPECT_LT(CountOf(ids, "VoucherAlterIDScan"), 400u) << "the renumbered days, not the whole history";
  ExpectCloudVouchersMatchBooks();
  ExpectCloudNumbersMatchBooks();
}

// The cloud accepted the changed vouchers, then refused the deletion report: the company failed
// part-way. The next run asks again only for changes, from before that run, and the deletion goes out.
TEST_F(ChangeProbeRunTest, ARunOfChangesThatFailsPartWayIsTakenUpByTheNextRunOfChanges) {
  StartPaired();
  ASSERT_TRUE(Change({{"op", "cancel-voucher"}, {"guid", Transaction(7)}}).contains("alterId"));
  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(3)}}).contains("alterId"));
  // Fails the deletion report once. The next run gets through without the fault being cleared.
  Admin(cloud_port_, "/admin/faults", json{{"failPaths", {{"/sync/vouchers/deleted", 1}}}});
  EXPECT_EQ(connector_.sync->SyncManualNow().last_sync_status, "error");
  EXPECT_EQ(log_->Count("[ALTERID] Voucher watermark advanced"), 1u) << "the changed vouchers went out";

  SyncStatus status;
  const std::vector<std::string> ids = RunAndListRequests(&status);
  EXPECT_EQ(status.tally_access[0].scope, "changes") << status.tally_access[0].reason;
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan"), 0u) << "no whole scan";
  // The count runs over the whole test, so it also shows that the failed run did not log the sweep
  // as done.
  EXPECT_EQ(log_->Count("[VOUCHER_DELETE] Hard-delete sweep uploaded and local state advanced"), 1u);
  ExpectCloudVouchersMatchBooks();
}

// A Tally that answers the probe but does not apply the filter, and one that knows no probe at all:
// the whole read runs, the cloud gets the same, and the reason is said once a day.
class OlderTallyTest : public ChangeProbeRunTest, public ::testing::WithParamInterface<const char*> {};

// The parameter is the name of the simulator fault. All three kinds of change are made before one
// run, then a further alteration before a second, so both runs must leave the cloud equal to the
// books.
TEST_P(OlderTallyTest, GetsTheWholeReadAndTheSameCloud) {
  const std::string fault = GetParam();
  StartPaired(json{{fault, true}});
  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(2)}}).contains("alterId"));
  ASSERT_TRUE(Change({{"op", "cancel-voucher"}, {"guid", Transaction(11)}}).contains("alterId"));
  ASSERT_TRUE(Change({{"op", "delete-voucher"}, {"guid", Transaction(12)}}).contains("guid"));
  SyncStatus status;
  const std::vector<std::string> ids = RunAndListRequests(&status);
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan"), 1u) << "the whole scan";
  // With "legacyTally" the probe itself fails, so the plan is a whole read from the start and no
  // filter is tried. With "ignoreFilters" the probe works, one filtered scan is sent, and its
  // answer leads to the whole scan: one of each.
  EXPECT_EQ(CountOf(ids, "VoucherAlterIDScan filtered"), fault == "legacyTally" ? 0u : 1u)
      << "a filtered scan whose filter Tally ignored comes first";
  EXPECT_NE(status.tally_access[0].scope, "changes");
  ExpectCloudVouchersMatchBooks();
  ASSERT_TRUE(Change({{"op", "alter-voucher"}, {"guid", Transaction(20)}}).contains("alterId"));
  RunAndListRequests();
  ExpectCloudVouchersMatchBooks();
  // Which of the two messages appears depends on the fault, so they are added up. The total stays
  // 1 over all the syncs of the test, because they fall within one day of manual time.
  EXPECT_EQ(log_->Count("[PROBE] Tally's change probe is unusable; reading every category whole") +
                log_->Count("[PROBE] Changed vouchers could not be read alone; scanning every voucher"),
            1u)
      << "said once a day";
}

INSTANTIATE_TEST_SUITE_P(Faults, OlderTallyTest, ::testing::Values("ignoreFilters", "legacyTally"));

}  // namespace
}  // namespace brenvault::sync
