// The rules of the two sync steps, over one scripted transport that plays both Tally and the cloud:
// what goes on the wire, and when the watermark, the known GUIDs and the checksums move.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/store.h"
#include "platform/data_protection.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"
#include "sync/category_sync.h"
#include "sync/snapshot_step.h"
#include "tally/values.h"

namespace brenvault::sync {
namespace {

using nlohmann::json;

// Must agree with the address given to the Tally client in the fixture, because the transport
// tells the two services apart by URL prefix.
constexpr char kTally[] = "http://127.0.0.1:9000";
constexpr char kCloud[] = "https://cloud.test/api/v1";
constexpr char kCompany[] = "cmp_1";

// Tally answers by the collection a request names; the cloud answers by path, 200 unless scripted.
class BooksAndCloud final : public net::HttpClient {
 public:
  // Plays one exchange to the end before returning: it picks the service by prefix, records the
  // request, then delivers the status and afterwards the body to whichever handlers are set.
  Result<net::HttpOutcome> Send(const net::HttpRequest& request, const net::HttpHandlers& handlers) override {
    long status = 200;
    std::string body = "{}";
    if (request.url.starts_with(kTally)) {
      ++tally_requests;
      body = TallyAnswer(request.body, status);
    } else if (request.url.starts_with(kCloud)) {
      const std::string path = request.url.substr(std::string(kCloud).size());
      // Recorded before the scripted status is looked up, so refused requests count too. Tests
      // that expect one refusal and one success therefore find two bodies. A request without a
      // body is stored as a JSON null.
      cloud.push_back({request.method, path, request.body.empty() ? json() : json::parse(request.body)});
      // Each queued status serves one request to that path, in order, and once the queue is empty
      // the default 200 returns. The body stays the same for a refused request.
      if (auto& queued = statuses[path]; !queued.empty()) {
        status = queued.front();
        queued.pop_front();
      }
      body = CloudAnswer(path);
    } else {
      uploads.push_back(request.url);  // a presigned PUT
    }
    if (handlers.on_headers) handlers.on_headers(status);
    if (handlers.on_body) {
      // A body handler that reports a failure ends the exchange with its error, whatever the
      // status was.
      if (Status taken = handlers.on_body(body); !taken) return taken.error();
    }
    return net::HttpOutcome{status, {}};
  }

  [[nodiscard]] std::vector<json> CloudBodies(const std::string& path) const {
    std::vector<json> bodies;
    for (const auto& call : cloud) {
      if (call.path == path) bodies.push_back(call.body);
    }
    return bodies;
  }

  struct Call {
    std::string method;
    std::string path;
    json body;
  };
  std::map<std::string, std::string> tally_answers;  // collection or report id -> XML answer
  // Answers first when it gives one: Tally's side of a test that changes the books between requests.
  std::function<std::optional<std::string>(const std::string& request)> tally_script;
  std::map<std::string, std::deque<long>> statuses;
  std::vector<Call> cloud;
  std::vector<std::string> uploads;
  int tally_requests = 0;

 private:
  std::string TallyAnswer(const std::string& request, long& /*status*/) const {
    if (tally_script) {
      if (auto answer = tally_script(request)) return *answer;
    }
    for (const auto& [id, answer] : tally_answers) {
      if (request.find("<ID>" + id + "</ID>") != std::string::npos) return answer;
    }
    // What Tally answers a request it does not know.
    return "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";
  }
  static std::string CloudAnswer(const std::string& path) {
    if (path == "/sync/bulk/presigned-url")
      return R"({"url":"https://upload.test/o?sig=1","objectPath":"obj/1"})";
    if (path == "/sync/bulk/import") return R"({"importId":"imp_1","status":"waiting"})";
    if (path.starts_with("/sync/bulk/imports/")) return R"({"importId":"imp_1","status":"completed"})";
    return "{}";
  }
};

std::string Collection(const std::string& records) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + records + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

std::string ScanRow(const std::string& guid, int alter_id, const std::string& date = "20240415") {
  return "<VOUCHER><GUID>" + guid + "</GUID><ALTERID>" + std::to_string(alter_id) + "</ALTERID><DATE>" +
         date + "</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME></VOUCHER>";
}

// The two ledger entries, -100 for Cash and 100 for Sales, balance to zero. The date is fixed at
// 20240415, matching the default in ScanRow, so a scan row and its full voucher agree.
std::string FullVoucher(const std::string& guid, int alter_id) {
  return "<VOUCHER><GUID>" + guid + "</GUID><ALTERID>" + std::to_string(alter_id) +
         "</ALTERID><DATE>20240415</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>S/1"
         "</VOUCHERNUMBER><AMOUNT>-100.00</AMOUNT><ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</"
         "LEDGERNAME><AMOUNT>-100"
         "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>100"
         "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
}

class SyncStepsTest : public ::testing::Test {
 protected:
  SyncStepsTest() {
    store_.SetConnectorCredentials("con", "key-1", "secret");
    tally::ClientSettings settings;
    settings.address = [] { return tally::TallyAddress{"127.0.0.1", 9000}; };
    tally_ = std::make_unique<tally::Client>(settings, Logger_(), http_);
  }

  SyncContext Context() { return ContextWith(state_); }
  SyncContext ContextWith(StateStores& state) {
    return SyncContext{SyncCollaborators{*tally_, api_, companies_, exporter_, store_, state},
                       Logger_(),
                       SystemScheduler(),
                       PollSettings{std::chrono::milliseconds(0), 3},
                       {},
                       {}};
  }
  Logger Logger_() { return testing::CapturingLogger(log_); }
  std::vector<std::string> KnownVouchers() {
    const auto known = state_.voucher_ids.GetKnownGUIDs(kCompany);
    return known ? known->ToStrings() : std::vector<std::string>{};
  }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // the store, the exporter and the state files take its path, and the log and transport come
  // before the objects that are handed them.
  testing::TempDir dir_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<BooksAndCloud> http_ = std::make_shared<BooksAndCloud>();
  Store store_{Logger_(),
               StoreOptions{dir_.path(), platform::DataProtectorForMachine("m"), kCloud, nullptr, {}, false}};
  std::unique_ptr<tally::Client> tally_;
  api::Client api_{store_, Logger_(), http_};
  api::CompanyService companies_{api_, store_, Logger_()};
  BulkExporter exporter_{Logger_(), http_, dir_.path()};
  StateStores state_{dir_.path(), Logger_()};
};

// A watermark saved before the cloud accepted would lose the changed vouchers for good.
TEST_F(SyncStepsTest, TheVoucherWatermarkMovesOnlyAfterTheCloudAccepted) {
  store_.SetCompanyLastVoucherAlterID(kCompany, 100);
  ASSERT_TRUE(state_.voucher_ids.SetKnownGUIDs(kCompany, GUIDSet::Of({"g-old", "g-new"})).ok());
  // Against a watermark of 100, alteration ID 90 is old and 101 is changed. Both GUIDs are already
  // known and both are in the scan, so no deletion is involved.
  http_->tally_answers["VoucherAlterIDScan"] = Collection(ScanRow("g-old", 90) + ScanRow("g-new", 101));
  // The full fetch returns both vouchers, so the upload has to be narrowed to the changed one; the
  // later check for a single item, g-new, depends on this.
  http_->tally_answers["AllVouchers"] = Collection(FullVoucher("g-old", 90) + FullVoucher("g-new", 101));
  http_->statuses["/sync/vouchers"] = {500};

  auto refused = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(store_.GetCompanyLastVoucherAlterID(kCompany), 100);
  EXPECT_EQ(log_->Count("[ALTERID] Keeping voucher ALTERID watermark due to upload failure"), 1u);

  // The second run finds g-new again only because the watermark still stands at 100; had it moved
  // to 101 with the refused upload, nothing would be above it.
  auto accepted = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_TRUE(accepted->changed);
  EXPECT_EQ(accepted->items, 1);
  EXPECT_EQ(store_.GetCompanyLastVoucherAlterID(kCompany), 101);
  const auto sent = http_->CloudBodies("/sync/vouchers");
  // The refused upload and the accepted one; the second is the one examined.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1]["items"].size(), 1u);
  EXPECT_EQ(sent[1]["items"][0]["tallyGuid"], "g-new");

  // Nothing above the watermark now: no voucher request, no upload.
  const size_t calls = http_->cloud.size();
  auto quiet = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->changed);
  EXPECT_EQ(http_->cloud.size(), calls);
}

// The dates a scripted request asks for, as "YYYYMMDD".
std::pair<std::string, std::string> RequestedDates(const std::string& request) {
  // Looks for the tag without its closing bracket, so the tag may carry attributes. The value is
  // turned into an ISO date and its dashes removed, which lets it be compared as text with the
  // YYYYMMDD dates below; a value that does not convert becomes empty.
  const auto value = [&](const std::string& tag) {
    const size_t open = request.find(">", request.find("<" + tag));
    std::string iso =
        tally::RequestDateAsIso(request.substr(open + 1, request.find("</" + tag) - open - 1)).value_or("");
    std::erase(iso, '-');
    return iso;
  };
  return {value("SVFROMDATE"), value("SVTODATE")};
}

// The whole scan is read in windows of bounded answers, and trusted for deletions only when Tally's
// voucher counter stood still meanwhile: a voucher re-dated from a window not yet read into one already
// read would otherwise look deleted. Moved once, the scan is read again; twice, in one answer.
TEST_F(SyncStepsTest, AWindowedScanIsTrustedOnlyWhenTallyStoodStill) {
  struct Case {
    int moves;  // attempts during which a voucher is re-dated
    int windowed_scans;
    int whole_scans;
  };
  // Four counted days make four windows for one reading. No move needs one reading, 4 scans; one
  // move needs a second, 8 in all; with two moves both readings are spoiled and one scan of the
  // whole range follows.
  const Case cases[] = {{0, 4, 0}, {1, 8, 0}, {2, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("moves " + std::to_string(c.moves));
    // The fixture is shared by the three cases, so the recorded requests, the watermark and the
    // known GUIDs are put back before each.
    http_->cloud.clear();
    store_.SetCompanyLastVoucherAlterID(kCompany, 50);
    ASSERT_TRUE(state_.voucher_ids.SetKnownGUIDs(kCompany, GUIDSet::Of({"early", "late", "moving"})).ok());
    std::map<std::string, std::string> dates = {
        {"early", "20240401"}, {"late", "20240601"}, {"moving", "20240602"}};
    // Reported to the sync as the company's voucher counter. It has to rise with each move, since
    // comparing it before and after a scan is what reveals the change.
    int counter = 10;
    int moves_left = c.moves;
    int windowed = 0;
    int whole = 0;
    http_->tally_script = [&](const std::string& request) -> std::optional<std::string> {
      if (request.find("<ID>CompanyChangeProbe</ID>") != std::string::npos) {
        return Collection("<COMPANY NAME=\"Acme\"><ALTVCHID>" + std::to_string(counter) +
                          "</ALTVCHID><ALTMSTID>3</ALTMSTID><BOOKSFROM>20240401</BOOKSFROM></COMPANY>");
      }
      if (request.find("<ID>VoucherDayCounts</ID>") != std::string::npos) {
        // Counts that give each of the four days a window of its own.
        std::string rows;
        for (const char* day : {"20240401", "20240402", "20240601", "20240602"}) {
          rows += std::string("<OBJECT><DATE>") + day + "</DATE><VOUCHERCOUNT>7000</VOUCHERCOUNT></OBJECT>";
        }
        return Collection(rows);
      }
      if (request.find("<ID>VoucherAlterIDScan</ID>") == std::string::npos) return std::nullopt;
      // The first window also starts at 20000101, so the end date decides: only a request reaching
      // past 20240602 as well counts as the whole range.
      const auto [from, to] = RequestedDates(request);
      (from == "20000101" && to > "20240602" ? whole : windowed)++;
      std::string rows;
      // The IDs are 5, 6 and 7 in GUID order, all below the watermark of 50, so no voucher counts
      // as changed and only the deletion check is exercised.
      int alter_id = 5;
      for (const auto& [guid, date] : dates) {
        if (date >= from && date <= to) rows += ScanRow(guid, alter_id, date);
        ++alter_id;
      }
      // Once the first window is read, the voucher moves into it (or back out again).
      if (from == "20000101" && to < "20240601" && moves_left > 0) {
        --moves_left;
        // The rows were gathered before this, so the first window still shows the old date. On the
        // first move the voucher goes from 20240602 to 20240401, and the remaining windows miss it
        // too: the reading lacks it entirely, as if it were deleted. On the second move it goes
        // back and is read twice.
        dates["moving"] = dates["moving"] == "20240602" ? "20240401" : "20240602";
        ++counter;
      }
      return Collection(rows);
    };
    auto result = SyncVoucherCategory(Context(), kCompany, "Acme");
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(windowed, c.windowed_scans);
    EXPECT_EQ(whole, c.whole_scans);
    EXPECT_TRUE(http_->CloudBodies("/sync/vouchers/deleted").empty()) << "nothing was deleted";
    EXPECT_EQ(KnownVouchers(), (std::vector<std::string>{"early", "late", "moving"}));
  }
  // The log spans all three cases: none, one and two spoiled readings add up to 3.
  EXPECT_EQ(log_->Count("[ALTERID] Vouchers changed while the scan was read; reading it again"), 3u);
}

TEST_F(SyncStepsTest, AnIncompletePayloadFetchHoldsTheWatermarkAndSendsNothing) {
  store_.SetCompanyLastVoucherAlterID(kCompany, 10);
  http_->tally_answers["VoucherAlterIDScan"] = Collection(ScanRow("g1", 11) + ScanRow("g2", 12));
  http_->tally_answers["AllVouchers"] = Collection(FullVoucher("g1", 11));
  auto result = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "failed to fetch full payload for 1 changed voucher(s)");
  EXPECT_EQ(store_.GetCompanyLastVoucherAlterID(kCompany), 10);
  // Only the cloud's baseline was read (there is no known set): nothing was sent.
  for (const auto& call : http_->cloud) EXPECT_EQ(call.method, "GET") << call.path;
}

// Deletions go out 500 at a time; the known set moves only once every chunk was accepted.
TEST_F(SyncStepsTest, DeletionsGoOutInChunksOf500) {
  std::vector<std::string> known = {"keep"};
  // Adding 10000 gives all the numbers five digits, so their order as text is also their numeric
  // order and the first item of a chunk can be predicted.
  for (int i = 0; i < 1201; ++i) known.push_back("gone-" + std::to_string(10000 + i));
  ASSERT_TRUE(state_.voucher_ids.SetKnownGUIDs(kCompany, GUIDSet::Of(known)).ok());
  store_.SetCompanyLastVoucherAlterID(kCompany, 50);
  // The one voucher left is below the watermark, so there is nothing to upload and the run
  // consists of deletions alone.
  http_->tally_answers["VoucherAlterIDScan"] = Collection(ScanRow("keep", 5));
  // The first chunk is accepted and the second refused, which ends the sweep before its third
  // chunk.
  http_->statuses["/sync/vouchers/deleted"] = {200, 500};

  ASSERT_FALSE(SyncVoucherCategory(Context(), kCompany, "Acme").ok());
  EXPECT_EQ(KnownVouchers().size(), 1202u) << "a failed report keeps the old known set";

  // The retry starts again from the full difference, so the 500 deletions already accepted are
  // sent a second time. The total of 1,201 and the first item of the new sweep, gone-10000, both
  // show it.
  auto swept = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  EXPECT_EQ(swept->items, 1201);
  const auto chunks = http_->CloudBodies("/sync/vouchers/deleted");
  ASSERT_EQ(chunks.size(), 5u);  // two of the failed sweep, three of this one
  EXPECT_EQ(chunks[2]["items"].size(), 500u);
  EXPECT_EQ(chunks[3]["items"].size(), 500u);
  EXPECT_EQ(chunks[4]["items"].size(), 201u);
  EXPECT_EQ(chunks[2]["items"][0]["tallyGuid"], "gone-10000");
  EXPECT_EQ(KnownVouchers(), std::vector<std::string>{"keep"});
}

TEST_F(SyncStepsTest, WithoutALocalBaselineTheCloudsListStandsIn) {
  store_.SetCompanyLastVoucherAlterID(kCompany, 50);
  http_->tally_answers["VoucherAlterIDScan"] = Collection(ScanRow("keep", 5));
  // With no known GUIDs stored, the sync asks the cloud for its list to compare against. When that
  // request fails the step must fail too, because an absent baseline gives no means of telling
  // which vouchers were deleted.
  http_->statuses["/sync/vouchers/baseline"] = {500};
  auto failed = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Text().starts_with("failed to recover voucher delete baseline: "));
  EXPECT_TRUE(KnownVouchers().empty());
}

// A sweep that would delete a large share of the known set needs Tally, asked another way, to agree:
// Tally's errors look like empty books. A small deletion needs no witness.
TEST_F(SyncStepsTest, AMassDeletionNeedsASecondWitness) {
  struct Case {
    const char* name;
    size_t kept;              // of 100 known vouchers, how many the scan still holds
    bool listed;              // whether the witness's probe lists the company
    int64_t day_count;        // Tally's own count for the range; -1: it cannot count
    bool second_scan_agrees;  // when it cannot count, whether a second scan holds as many rows
    bool deleted;
  };
  const Case cases[] = {
      {"small deletion", 98, false, 0, false, true},
      {"mass, count agrees", 20, true, 20, false, true},
      {"mass, count disagrees", 20, true, 100, false, false},
      {"mass, company not listed", 20, false, 20, false, false},
      {"mass, no count, second scan agrees", 20, true, -1, true, true},
      {"mass, no count, second scan disagrees", 20, true, -1, false, false},
      {"everything gone, count agrees", 0, true, 0, false, true},
      {"everything gone, company not listed", 0, false, 0, false, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    StateStores state{dir.path(), Logger_()};
    std::vector<std::string> known;
    std::string rows;
    for (size_t i = 0; i < 100; ++i) {
      known.push_back("v-" + std::to_string(1000 + i));
      if (i < c.kept) rows += ScanRow(known.back(), static_cast<int>(i + 1));
    }
    ASSERT_TRUE(state.voucher_ids.SetKnownGUIDs(kCompany, GUIDSet::Of(known)).ok());
    store_.SetCompanyLastVoucherAlterID(kCompany, 500);
    http_->cloud.clear();
    int scans = 0;
    http_->tally_script = [&](const std::string& request) -> std::optional<std::string> {
      if (request.find("<ID>VoucherAlterIDScan</ID>") != std::string::npos) {
        ++scans;
        return Collection(scans == 1 || c.second_scan_agrees ? rows : rows + ScanRow("extra", 900));
      }
      // Before the scan the probe is not known (the scan is read in one answer); the witness asks
      // it after.
      if (request.find("<ID>CompanyChangeProbe</ID>") != std::string::npos) {
        if (scans == 0) return std::nullopt;
        return Collection(c.listed ? "<COMPANY NAME=\"Acme\"><ALTVCHID>600</ALTVCHID><ALTMSTID>9</ALTMSTID>"
                                     "</COMPANY>"
                                   : "");
      }
      if (request.find("<ID>VoucherDayCounts</ID>") != std::string::npos && c.day_count >= 0) {
        return Collection("<OBJECT><DATE>20240415</DATE><VOUCHERCOUNT>" + std::to_string(c.day_count) +
                          "</VOUCHERCOUNT></OBJECT>");
      }
      return std::nullopt;
    };
    auto swept = SyncVoucherCategory(ContextWith(state), kCompany, "Acme");
    const auto reported = http_->CloudBodies("/sync/vouchers/deleted");
    const auto now_known = state.voucher_ids.GetKnownGUIDs(kCompany);
    ASSERT_NE(now_known, nullptr) << c.name;
    if (c.deleted) {
      ASSERT_TRUE(swept.ok()) << c.name << ": " << swept.error().Text();
      size_t items = 0;
      for (const json& chunk : reported) items += chunk["items"].size();
      EXPECT_EQ(items, 100 - c.kept) << c.name;
      EXPECT_EQ(now_known->size(), c.kept) << c.name;
    } else {
      ASSERT_FALSE(swept.ok()) << c.name;
      EXPECT_NE(swept.error().Text().find("Tally did not confirm it: nothing was deleted"), std::string::npos)
          << c.name << ": " << swept.error().Text();
      EXPECT_TRUE(reported.empty()) << c.name;
      EXPECT_EQ(now_known->size(), 100u) << c.name << ": the known set is kept";
    }
  }
  EXPECT_EQ(log_->Count("[VOUCHER_DELETE] Mass deletion not confirmed by Tally; nothing deleted"), 4u);
}

// A whole scan sends every voucher Tally holds that the cloud lacks, whatever its alteration ID, and
// the watermark does not move back for them.
TEST_F(SyncStepsTest, AWholeScanHealsWhatTheCloudLacks) {
  store_.SetCompanyLastVoucherAlterID(kCompany, 100);
  ASSERT_TRUE(state_.voucher_ids.SetKnownGUIDs(kCompany, GUIDSet::Of({"g-held"})).ok());
  http_->tally_answers["VoucherAlterIDScan"] = Collection(ScanRow("g-held", 90) + ScanRow("g-lost", 40));
  http_->tally_answers["AllVouchers"] = Collection(FullVoucher("g-held", 90) + FullVoucher("g-lost", 40));
  auto healed = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(healed.ok()) << healed.error().Text();
  const auto sent = http_->CloudBodies("/sync/vouchers");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["items"].size(), 1u) << sent[0].dump();
  EXPECT_EQ(sent[0]["items"][0]["tallyGuid"], "g-lost");
  EXPECT_EQ(store_.GetCompanyLastVoucherAlterID(kCompany), 100);
  EXPECT_EQ(KnownVouchers(), (std::vector<std::string>{"g-held", "g-lost"}));

  auto again = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(http_->CloudBodies("/sync/vouchers").size(), 1u) << "nothing more to heal";
}

// An empty list is recorded without a request; a rejected one keeps the old checksum.
TEST_F(SyncStepsTest, SnapshotsRecordEmptyListsUnsentAndKeepChecksumsOnFailure) {
  // No checksum is stored yet, so even an empty list counts as changed. Its checksum is recorded
  // without a request, and that value is the old one the refused upload below must leave in place.
  auto empty = SyncSnapshotCategory(Context(), kCompany, "groups", "/sync/groups",
                                    Result<std::vector<tally::Group>>(std::vector<tally::Group>{}), "x");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->changed);
  EXPECT_EQ(empty->items, 0);
  EXPECT_TRUE(http_->cloud.empty());
  EXPECT_EQ(state_.checksums.GetChecksum(kCompany, "groups"), CalculateChecksum(std::vector<tally::Group>{}));

  const std::vector<tally::Group> groups = {{"Sundry Debtors", "Current Assets", false, "asset"}};
  http_->statuses["/sync/groups"] = {500};
  auto refused = SyncSnapshotCategory(Context(), kCompany, "groups", "/sync/groups",
                                      Result<std::vector<tally::Group>>(groups), "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(state_.checksums.GetChecksum(kCompany, "groups"), CalculateChecksum(std::vector<tally::Group>{}));

  // The same groups go out again because the stored checksum is still that of the empty list. Once
  // they are accepted it is replaced, and the fourth call finds no difference and sends nothing,
  // leaving two requests in total.
  auto sent = SyncSnapshotCategory(Context(), kCompany, "groups", "/sync/groups",
                                   Result<std::vector<tally::Group>>(groups), "x");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->items, 1);
  EXPECT_EQ(state_.checksums.GetChecksum(kCompany, "groups"), CalculateChecksum(groups));
  auto again = SyncSnapshotCategory(Context(), kCompany, "groups", "/sync/groups",
                                    Result<std::vector<tally::Group>>(groups), "x");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(http_->CloudBodies("/sync/groups").size(), 2u);
}

// When Tally cannot answer the scans, vouchers take the date-window path and ledgers a full snapshot.
TEST_F(SyncStepsTest, UnusableScansFallBack) {
  // Neither scan has an answer here, so the transport returns a 500 for both, while the full
  // exports used by the fallbacks do work.
  http_->tally_answers["AllVouchers"] = Collection(FullVoucher("g1", 7));
  http_->tally_answers["LedgerExport"] = Collection(
      "<LEDGER "
      "NAME=\"Cash\"><NAME>Cash</NAME><GUID>l1</GUID><ALTERID>4</ALTERID><PARENT>Cash-in-Hand</PARENT></"
      "LEDGER>");
  auto vouchers = SyncVoucherCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(vouchers.ok()) << vouchers.error().Text();
  EXPECT_EQ(vouchers->items, 1);
  EXPECT_EQ(log_->Count("[ALTERID] Voucher scan failed; falling back to legacy date-window sync"), 1u);
  EXPECT_EQ(http_->CloudBodies("/sync/vouchers").size(), 1u);
  EXPECT_EQ(store_.GetCompanyLastVoucherAlterID(kCompany), 0) << "the date-window path leaves the watermark";

  auto ledgers = SyncLedgerCategory(Context(), kCompany, "Acme");
  ASSERT_TRUE(ledgers.ok()) << ledgers.error().Text();
  EXPECT_EQ(log_->Count("[LEDGER_ALTERID] Ledger scan failed; falling back to full bulk snapshot"), 1u);
  // The ledger fallback uploads one file to the presigned address and then asks for one import in
  // snapshot mode.
  ASSERT_EQ(http_->uploads.size(), 1u);
  const auto imports = http_->CloudBodies("/sync/bulk/import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["mode"], "snapshot");
  // Unlike the voucher fallback, the full ledger snapshot does move its watermark, to the
  // alteration ID of the one ledger exported, and stores that ledger's GUID as the known set.
  EXPECT_EQ(store_.GetCompanyLastLedgerAlterID(kCompany), 4);
  ASSERT_NE(state_.ledger_ids.GetKnownGUIDs(kCompany), nullptr);
  EXPECT_EQ(state_.ledger_ids.GetKnownGUIDs(kCompany)->ToStrings(), std::vector<std::string>{"l1"});
}

}  // namespace
}  // namespace brenvault::sync
