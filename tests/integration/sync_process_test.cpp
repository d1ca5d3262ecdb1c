// The real brenvault-service syncing the Tally simulator into the cloud simulator, run after run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using nlohmann::json;
using namespace std::chrono;

const std::string kService = BRENVAULT_SERVICE_BINARY;
const std::string kCli = BRENVAULT_CLI_BINARY;
const std::string kTallySim = TALLY_SIM_BINARY;
const std::string kCloudSim = CLOUD_SIM_BINARY;

// Gives each test its own pair of simulators, its own data folder and a connector that is already
// configured and paired. The service is left to the test, which either calls RunOnce for a
// complete run or starts the process itself when it has to act while the service is up. What Tally
// holds and what the cloud received are read through the simulators' admin paths, and TearDown
// searches the logs after every test.
class SyncProcessTest : public ::testing::Test {
 protected:
  // An older Tally for the runs that must do without its change probe.
  virtual bool LegacyTally() const { return false; }

  void SetUp() override {
    // LegacyTally is asked here and not in a constructor, because a virtual call during
    // construction of this base would not reach the derived fixture's answer.
    tally_ = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
        kTallySim, "--port", "0", "--companies", "2", "--vouchers", "1200", "--years", "2", "--quirks",
        "safe", "--legacy-tally", LegacyTally() ? "yes" : "no"});
    tally_port_ = testing::PortFromListeningLine(tally_->ReadLine());
    cloud_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kCloudSim, "--port", "0", "--auto-claim"});
    cloud_port_ = testing::PortFromListeningLine(cloud_->ReadLine());
    // Both ports are checked before they are written into the configuration, so a simulator that
    // did not start is reported here and not as a failed sync.
    ASSERT_GT(tally_port_, 0);
    ASSERT_GT(cloud_port_, 0);
    // Has to be set before the first call of Cli, which hands it to the process. It is what puts
    // the connector's files into this test's folder.
    env_ = {{"PROGRAMDATA", data_.path()}};
    ASSERT_EQ(Cli({"config", "set", "apiBaseUrl",
                   "\"http://127.0.0.1:" + std::to_string(cloud_port_) + "/api/v1\""}),
              0);
    ASSERT_EQ(Cli({"config", "set", "tallyPort", std::to_string(tally_port_)}), 0);
    // The cloud simulator was started with --auto-claim, so pairing ends by itself and can be
    // waited for in the foreground.
    ASSERT_EQ(Cli({"pair"}), 0);
  }

  // Returns the exit code alone. Tests that need the printed text call RunProcess with the same
  // environment.
  int Cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return testing::RunProcess(args, env_).exit_code;
  }

  // No credential, pairing code or poll token may reach any log of any stream.
  void TearDown() override {
    // Asked of the cloud simulator, which must still be running at this point. Without an answer
    // Get returns null, and the next line fails instead of letting the search pass with nothing to
    // look for.
    const json secrets = Get(cloud_port_, "/admin/secrets");
    ASSERT_TRUE(secrets.is_array());
    // A lower bound on the list, so that an empty or shortened one cannot make the search below
    // succeed by itself.
    ASSERT_GE(secrets.size(), 4u);
    const auto logs = std::filesystem::path(data_.path()) / "brenvault-connector" / "logs";
    if (!std::filesystem::exists(logs)) return;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      const std::string text = testing::ReadFileOrEmpty(entry.path());
      for (const json& secret : secrets) {
        const std::string value = secret.get<std::string>();
        // An empty string is found at position 0 of any text and would be reported as a leak in
        // every log.
        if (value.empty()) continue;
        EXPECT_EQ(text.find(value), std::string::npos) << entry.path() << " holds a secret";
      }
    }
  }

  // Joins the service's own logs and skips those of the other programs that write into the same
  // folder. Returns an empty string before the folder exists, so callers can poll from the moment
  // the process starts.
  std::string Log() {
    std::string all;
    const auto logs = std::filesystem::path(data_.path()) / "brenvault-connector" / "logs";
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().filename().string().starts_with("service-"))
        all += testing::ReadFileOrEmpty(entry.path());
    }
    return all;
  }

  // Starts the service, lets its first run (started by the pairing check) finish, and stops it.
  // Returns what that run logged.
  std::string RunOnce() {
    // The length of the log so far marks where this run begins: with 5000 characters already
    // there, the run is what follows them. Messages of earlier runs are thus kept out of the
    // counts that tests make.
    const size_t before = Log().size();
    testing::BackgroundProcess service({kService}, env_);
    const auto deadline = steady_clock::now() + seconds(90);
    std::string run;
    // Running out of time is not reported here. The text logged so far is returned, and the
    // caller's expectations then fail and show it.
    while (steady_clock::now() < deadline) {
      run = Log().substr(before);
      // This line also ends runs in which a company failed, so it says that the run is over and
      // not that it went well.
      if (run.find("=== Multi-company sync completed ===") != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    // The text was taken before the stop, so what the service logs while shutting down is in
    // neither this result nor the next one.
    EXPECT_EQ(service.Stop(SIGINT), 0);
    return run;
  }

  // Without a response the result is null, and a body that is not JSON gives a discarded value
  // rather than an exception. Either way the failure surfaces in what the test expects of the
  // result.
  json Get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    auto response = client.Get(path);
    return response ? json::parse(response->body, nullptr, false) : json();
  }
  // Fails as quietly as Get. Callers that depend on the change having been made look for a key in
  // the answer.
  json Post(int port, const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port);
    auto response = client.Post(path, body.dump(), "application/json");
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  // The cloud holds exactly what the simulated books produce.
  void ExpectCloudMatchesBooks() {
    const json world = Get(tally_port_, "/admin/world");
    const json state = Get(cloud_port_, "/admin/state");
    // The simulator lists a third company, the aggregate one, which the connector skips. It must
    // not appear in the cloud.
    ASSERT_EQ(state["companies"].size(), 2u);
    for (const json& company : state["companies"]) {
      // Companies are matched by name because the cloud gives them ids of its own. The pointer
      // refers into world, which outlives the loop.
      const json* books = nullptr;
      for (const json& c : world["companies"]) {
        if (c["name"] == company["name"]) books = &c;
      }
      ASSERT_NE(books, nullptr);
      size_t vouchers = 0, entries = 0, stock_rows = 0;
      for (const json& v : (*books)["vouchers"]) {
        // Cancelled vouchers, sales orders and vouchers without a GUID are in the books but are
        // not expected in the cloud.
        if (v["cancelled"].get<bool>() || v["type"] == "Sales Order" || v["guid"] == "") continue;
        ++vouchers;
        // The cloud's voucher table has one row for each ledger leg and each stock line. A voucher
        // with 3 legs and 2 stock lines adds 1 to vouchers and 5 to entries.
        entries += v["legs"].size() + v["stock"].size();
      }
      // Stock has one row for each item in each godown, so an item kept in two godowns counts
      // twice.
      for (const json& item : (*books)["stock_items"]) stock_rows += item["godowns"].size();
      EXPECT_EQ(company["records"]["groups"], (*books)["groups"].size());
      EXPECT_EQ(company["tableRows"]["ledgers"], (*books)["ledgers"].size());
      EXPECT_EQ(company["tableRows"]["vouchers"], entries);
      EXPECT_EQ(company["tableRows"]["stock"], stock_rows);
      EXPECT_EQ(company["tableRows"]["outstanding"], (*books)["bills"].size());
      EXPECT_TRUE(company["hasProfitAndLoss"].get<bool>());
      // The rows of one voucher repeat its id, and the set reduces them to one. Comparing its size
      // with the number of vouchers catches what the row total could hide, such as one voucher
      // missing while another of the same size is stored under two ids.
      std::set<std::string> guids;
      for (const json& row :
           Get(cloud_port_, "/admin/companies/" + company["id"].get<std::string>() + "/tables/vouchers")) {
        guids.insert(row["tally_id"].get<std::string>());
      }
      EXPECT_EQ(guids.size(), vouchers);
    }
  }

  // Declared first and so destroyed last, after the simulators' handles below.
  testing::TempDir data_;
  std::map<std::string, std::string> env_;
  // Held by pointer so that SetUp can start the simulators and a test can end one early, as the
  // status test does to see Tally go down.
  std::unique_ptr<testing::BackgroundProcess> tally_;
  std::unique_ptr<testing::BackgroundProcess> cloud_;
  int tally_port_ = 0;
  int cloud_port_ = 0;
};

// The search resumes one character after each match, so overlapping matches would count
// separately: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

// The same books and the same changes, against a Tally with the change probe and an older one
// without: the cloud must end up with the same, whichever way Tally was read.
class EitherTallyTest : public SyncProcessTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The suite's parameter decides which kind of Tally SetUp starts, and the test body reads it
  // again where the two kinds are expected to log differently.
  bool LegacyTally() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Tally, EitherTallyTest, ::testing::Values(false, true), [](const auto& test_info) {
  return test_info.param ? "Legacy" : "WithChangeProbe";
});

TEST_P(EitherTallyTest, FirstRunBulkThenNothingThenExactlyTheChanges) {
  // Tally fails on voucher ranges longer than 10 days: the first sync's windows (up to 14 days) split.
  Post(tally_port_, "/admin/faults", json{{"maxVoucherRangeDays", 10}});
  const std::string first = RunOnce();
  // One for each of the two real companies. The aggregate one is counted as skipped below.
  EXPECT_EQ(Count(first, "[SYNC] Initial sync detected, using bulk export path"), 2u);
  EXPECT_GT(Count(first, "[BULK] Initial voucher range failed; splitting"), 0u);
  EXPECT_NE(first.find("\"successCount\":2,\"failCount\":0,\"skippedAggregateCount\":1"), std::string::npos)
      << first;
  // The range limit has to go before the next run, or the later reads would run into it as well.
  Post(tally_port_, "/admin/faults", json{{"clear", true}});

  ExpectCloudMatchesBooks();

  // Fetched before any change is made. It serves to choose what to change, while
  // ExpectCloudMatchesBooks fetches the books afresh each time.
  const json world = Get(tally_port_, "/admin/world");
  const std::string second = RunOnce();
  EXPECT_NE(second.find("\"totalItemsSynced\":0"), std::string::npos) << second;
  // Besides moving no items, the run must not even begin the sync of a company that has not
  // changed.
  EXPECT_EQ(Count(second, "[SYNC] Syncing"), 0u);

  // Three vouchers altered on two dates, one cancelled, a ledger altered, a ledger deleted, a stock value.
  const json& books = world["companies"][0];
  const std::string company = books["name"];
  std::vector<std::string> altered;
  std::string date;
  for (const json& v : books["vouchers"]) {
    // The same vouchers are passed over as in ExpectCloudMatchesBooks, so every one chosen here is
    // already in the cloud.
    if (v["guid"] == "" || v["cancelled"].get<bool>() || v["type"] == "Sales Order") continue;
    // Picks two vouchers of one date and a third of another. With dates A, B, A, A, C the first is
    // taken and fixes A, B is skipped while a second A is wanted, the next A is taken, the last A
    // is skipped because two are enough, and C completes the three. The legacy run's
    // dateBucketCount of 2 depends on this.
    if (altered.size() < 2 || (altered.size() == 2 && v["date"] != date)) {
      if (altered.empty()) date = v["date"];
      if (altered.size() < 2 && v["date"] != date) continue;
      altered.push_back(v["guid"]);
    }
    if (altered.size() == 3) break;
  }
  ASSERT_EQ(altered.size(), 3u);
  for (const std::string& guid : altered) {
    // The answer carries an alterId when the change was made. Checking it here keeps a refused
    // change from looking like a sync that missed one.
    EXPECT_TRUE(Post(tally_port_, "/admin/change",
                     json{{"op", "alter-voucher"}, {"company", company}, {"guid", guid}})
                    .contains("alterId"));
  }
  // Counted from the end of the list, while the altered vouchers are searched for from the front,
  // which keeps the two groups apart.
  const std::string cancelled = books["vouchers"][books["vouchers"].size() - 5]["guid"];
  EXPECT_TRUE(Post(tally_port_, "/admin/change",
                   json{{"op", "cancel-voucher"}, {"company", company}, {"guid", cancelled}})
                  .contains("alterId"));
  EXPECT_TRUE(Post(tally_port_, "/admin/change",
                   json{{"op", "alter-ledger"},
                        {"company", company},
                        {"guid", books["ledgers"][20]["guid"]},
                        {"phone", "1"}})
                  .contains("alterId"));
  // The neighbour of the ledger altered above, so one ledger tests the change and another the
  // removal.
  const std::string deleted_ledger = books["ledgers"][21]["guid"];
  EXPECT_TRUE(Post(tally_port_, "/admin/change",
                   json{{"op", "delete-ledger"}, {"company", company}, {"guid", deleted_ledger}})
                  .contains("guid"));
  EXPECT_TRUE(Post(tally_port_, "/admin/change",
                   json{{"op", "set-stock"},
                        {"company", company},
                        {"item", books["stock_items"][0]["name"]},
                        {"value", 1.5}})
                  .contains("item"));

  const std::string third = RunOnce();
  // The three altered vouchers and no more. The cancelled one is not an item here but is reported
  // as a deletion further down.
  EXPECT_NE(third.find("\"category\":\"vouchers\",\"items\":3,\"source\":\"alterid\""), std::string::npos)
      << third;
  // Without the probe the changed vouchers are read again by day, and the three lie on two dates,
  // hence two buckets.
  if (LegacyTally()) {
    EXPECT_NE(third.find("\"dateBucketCount\":2"), std::string::npos) << third;
  } else {
    // Only the changed vouchers, asked for by alteration ID in one filtered request.
    EXPECT_NE(third.find("\"filteredRequestCount\":1"), std::string::npos) << third;
    EXPECT_EQ(Count(third, "Fetching voucher ALTERID scan"), 2u)
        << "one filtered scan for each company, no whole one and no day";
  }
  EXPECT_NE(third.find("[VOUCHER_DELETE] Hard-deleted vouchers detected"), std::string::npos);
  // The list closes right after the one GUID, so no other voucher was taken for deleted along with
  // it.
  EXPECT_NE(third.find("\"deletedGUIDs\":[\"" + cancelled + "\"]"), std::string::npos) << third;
  EXPECT_NE(third.find("[LEDGER_DELETE] Hard-deleted ledgers detected"), std::string::npos);
  EXPECT_NE(third.find("\"category\":\"stock\""), std::string::npos);
  EXPECT_EQ(Count(third, "[SYNC] Company sync failed"), 0u);

  // The cloud converged: the cancelled voucher and the deleted ledger are gone.
  const json after = Get(cloud_port_, "/admin/state");
  // The admin paths below need the cloud's id for the company, which is looked up by the name both
  // sides share.
  std::string id;
  for (const json& c : after["companies"]) {
    if (c["name"] == company) id = c["id"];
  }
  for (const json& row : Get(cloud_port_, "/admin/companies/" + id + "/tables/vouchers"))
    EXPECT_NE(row["tally_id"], cancelled);
  for (const json& row : Get(cloud_port_, "/admin/companies/" + id + "/tables/ledgers")) {
    EXPECT_NE(row["tally_id"], deleted_ledger);
  }
  // The three altered vouchers arrived as single records. Those of the first run came in bulk and
  // are found in the table, so a larger number here would mean that unchanged vouchers had been
  // sent again.
  EXPECT_EQ(Get(cloud_port_, "/admin/companies/" + id + "/records/vouchers").size(), 3u);
  ExpectCloudMatchesBooks();

  // Another run with nothing new shows that the third one saved its progress. Had it not, the same
  // changes would be sent once more.
  const std::string fourth = RunOnce();
  EXPECT_NE(fourth.find("\"totalItemsSynced\":0"), std::string::npos) << fourth;
  if (!LegacyTally()) {
    EXPECT_EQ(Count(fourth, "[PROBE] Nothing changed in Tally since the last run"), 2u) << fourth;
  }
}

// The user closes a company in Tally while a run reads it (an older Tally, so every run reads
// everything whole): Tally then answers in one of its error shapes, and STATUS 1 with an empty
// collection reads as books without vouchers. The run fails for that company and moves nothing; the
// other company syncs; once the company is open again the cloud equals the books.
class ClosedCompanyTest : public SyncProcessTest, public ::testing::WithParamInterface<const char*> {
 protected:
  bool LegacyTally() const override { return true; }
};

// The parameter doubles as the test's name, so a new shape has to be spelt with letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, ClosedCompanyTest,
                         ::testing::Values("lineerror", "empty", "status0", "status1"),
                         [](const auto& test_info) { return std::string(test_info.param); });

TEST_P(ClosedCompanyTest, NothingMovesWhileItIsClosedAndTheCloudEqualsTheBooksAfter) {
  // The first run fills the cloud and the files of known ids. Without them the closed company
  // would have nothing to lose.
  RunOnce();
  ExpectCloudMatchesBooks();
  const std::string company = Get(tally_port_, "/admin/world")["companies"][0]["name"];
  const auto state_file = [&](const char* name) {
    return testing::ReadFileOrEmpty(data_.path() + "/brenvault-connector/" + name);
  };
  const std::string vouchers_before = state_file("voucher_ids.json");
  const std::string ledgers_before = state_file("ledger_ids.json");
  // Two empty strings would compare equal further down, so the file must be known to have content
  // first.
  ASSERT_FALSE(vouchers_before.empty());

  // The company closes when the named scan is requested, so the run has already begun on it when
  // the answers turn bad.
  Post(tally_port_, "/admin/faults",
       json{{"closedCompanies", {company}}, {"closedShape", GetParam()}, {"closeOn", "VoucherAlterIDScan"}});
  const std::string closed = RunOnce();
  EXPECT_EQ(Count(closed, "[SYNC] Company sync failed"), 1u) << closed;
  EXPECT_EQ(Count(closed, "\"successCount\":1"), 1u) << "the other company syncs";
  // An empty collection must not be taken to mean that every known voucher is gone, since the
  // deletions would then be passed on to the cloud.
  EXPECT_EQ(Count(closed, "Hard-deleted vouchers detected"), 0u) << closed;
  ExpectCloudMatchesBooks();
  // Had the failed run replaced the known set with what it read, the next run would compare the
  // reopened books with the wrong set.
  EXPECT_EQ(state_file("voucher_ids.json"), vouchers_before) << "the known set is kept";
  EXPECT_EQ(state_file("ledger_ids.json"), ledgers_before);

  Post(tally_port_, "/admin/faults", json{{"clear", true}});
  // No repair step comes in between: an ordinary run has to succeed from the state that was kept.
  const std::string reopened = RunOnce();
  EXPECT_EQ(Count(reopened, "[SYNC] Company sync failed"), 0u) << reopened;
  ExpectCloudMatchesBooks();
}

// A company closed before the run: its probe says so, the run reads nothing more of it, and the status
// and the CLI say which company failed, why, and what to do.
TEST_F(SyncProcessTest, AClosedCompanyIsReportedWithWhatToDo) {
  RunOnce();
  const std::string company = Get(tally_port_, "/admin/world")["companies"][1]["name"];
  Post(tally_port_, "/admin/faults", json{{"closedCompanies", {company}}, {"closedShape", "lineerror"}});
  // Emptied after the first run, so that the count below covers the requests of the service
  // started next.
  Post(tally_port_, "/admin/requests/clear", json::object());
  // Started directly and not through RunOnce, because the status is asked for while the service is
  // still running.
  testing::BackgroundProcess service({kService}, env_);
  const auto deadline = steady_clock::now() + seconds(90);
  while (steady_clock::now() < deadline && Log().find("[SYNC] Company sync failed") == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_NE(Log().find("is not open in Tally"), std::string::npos) << Log();
  size_t asked = 0;
  for (const json& request : Get(tally_port_, "/admin/requests")) {
    // The list of companies is left out of the count, as it is not a question about this company's
    // data.
    if (request["company"] == company && request["id"] != "ListOfCompanies") ++asked;
  }
  EXPECT_EQ(asked, 1u) << "only the probe asked about the closed company";
  tools::ProcessResult status;
  // The status may follow the log line a little later, so it is asked up to 100 times with 100 ms
  // between. The last answer is kept for the checks and their messages.
  for (int i = 0; i < 100; ++i) {
    status = testing::RunProcess({kCli, "status"}, env_);
    if (status.out.find("FAILED") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // The text names the company, says that its data stayed as it was, gives the step that failed
  // and ends with Tally's own words, so each layer has to pass on the message of the one below.
  EXPECT_NE(
      status.out.find(company +
                      ": FAILED, nothing was changed for it: failed to read Tally's change "
                      "probe: the company \"" +
                      company + "\" is not open in Tally (Tally said: Could not set 'SVCurrentCompany'"),
      std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Open the company in Tally; the next sync reads it again."), std::string::npos)
      << status.out;
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

// verify says whether the cloud's copy is whole, and which months differ when Tally no longer holds
// what the connector kept; --repair has the next sync mend it.
TEST_F(SyncProcessTest, VerifySaysWhereTheCloudsCopyDiffersAndRepairMendsIt) {
  RunOnce();
  RunOnce();  // the index of every voucher's day is kept from the first sync on
  const auto whole = testing::RunProcess({kCli, "verify"}, env_);
  EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  EXPECT_EQ(Count(whole.out, ": whole\n"), 2u) << whole.out;

  const json world = Get(tally_port_, "/admin/world");
  const json& books = world["companies"][0];
  std::string guid;
  std::string date;
  // Takes the first voucher that the cloud also holds, and keeps its date to work out which month
  // verify has to name.
  for (const json& v : books["vouchers"]) {
    if (v["guid"] == "" || v["cancelled"].get<bool>() || v["type"] == "Sales Order") continue;
    guid = v["guid"];
    date = v["date"];
    break;
  }
  // With this switched off, a deletion leaves the change probe as it was. The deletion made next
  // therefore has to be found by verify, not by the probe of an ordinary run.
  Post(tally_port_, "/admin/change",
       json{{"op", "deletions-move-probe"}, {"company", books["name"]}, {"value", false}});
  ASSERT_TRUE(Post(tally_port_, "/admin/change",
                   json{{"op", "delete-voucher"}, {"company", books["name"]}, {"guid", guid}})
                  .contains("guid"));
  // Turns eight digits into the form verify prints: 20250314 becomes 2025-03.
  const std::string month = date.substr(0, 4) + "-" + date.substr(4, 2);
  const auto differs =
      testing::RunProcess({kCli, "verify", books["name"].get<std::string>(), "--repair"}, env_);
  // The exit code reports the difference even with --repair, because the repair itself is left to
  // the next sync.
  EXPECT_EQ(differs.exit_code, 1) << differs.out << differs.err;
  EXPECT_NE(differs.out.find(books["name"].get<std::string>() + ": 1 month(s) differ"), std::string::npos)
      << differs.out;
  // The two spaces in front and the one behind match the month's own line in the list.
  EXPECT_NE(differs.out.find("  " + month + " "), std::string::npos) << differs.out;
  EXPECT_NE(differs.out.find("the next sync reads every voucher"), std::string::npos) << differs.out;
  const std::string mended = RunOnce();
  EXPECT_NE(mended.find(guid), std::string::npos) << "the deletion was reported";
  // Asked about all companies again, so the repair must also have left the second one whole.
  const auto again = testing::RunProcess({kCli, "verify"}, env_);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

// A loopback listener that only notes whether anyone connected.
class Elsewhere {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back. The steps are chained: if any of them fails, port_ stays 0, and the test
  // asserts on that before using it.
  Elsewhere() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Elsewhere(const Elsewhere&) = delete;
  Elsewhere& operator=(const Elsewhere&) = delete;
  ~Elsewhere() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }
  // A listening socket becomes readable when a connection waits to be accepted. Nothing here
  // accepts one, so an earlier connection is still waiting when this is asked. The timeout of 0
  // makes the call return at once.
  [[nodiscard]] bool Reached() const {
    pollfd wanted{fd_, POLLIN, 0};
    return ::poll(&wanted, 1, 0) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// The cloud, or whatever answers in its name on the way, sends the signed requests on to another
// address: they are not followed, the run fails saying why, and the other address sees nothing.
TEST_F(SyncProcessTest, ASignedRequestIsNotSentOnByARedirect) {
  Elsewhere elsewhere;
  ASSERT_GT(elsewhere.port(), 0);
  // Set after SetUp has paired the connector, so the redirect meets the service's requests and not
  // the pairing.
  Post(cloud_port_, "/admin/faults",
       json{{"redirectTo", "http://127.0.0.1:" + std::to_string(elsewhere.port())}});
  testing::BackgroundProcess service({kService}, env_);
  const auto deadline = steady_clock::now() + seconds(60);
  const std::string why = "a signed request is not sent on to another address";
  while (steady_clock::now() < deadline && Log().find(why) == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(Log().find(why), std::string::npos) << Log().substr(0, 3000);
  // Asked after the refusal has been logged. Before that, an untouched listener might only mean
  // that no request had been made yet.
  EXPECT_FALSE(elsewhere.Reached());
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

TEST_F(SyncProcessTest, AFailedImportHoldsStateAndTheNextRunRecovers) {
  // One import is to fail, and there are two companies, so one of them gets through and the other
  // does not.
  Post(cloud_port_, "/admin/faults", json{{"failImports", 1}});
  const std::string first = RunOnce();
  EXPECT_NE(first.find("initial bulk batch failed: bulk batch failed: import failed (injected fault)"),
            std::string::npos)
      << first;
  const std::string config = testing::ReadFileOrEmpty(data_.File("brenvault-connector/config.json"));
  // The flag decides how the next run treats a company. Set for the failed one, it would let that
  // run look for changes to data the cloud does not have.
  EXPECT_EQ(Count(config, "\"initialSyncComplete\": true"), 1u) << "only the company whose batch completed";
  const std::string second = RunOnce();
  // The company that failed starts its bulk export again, and the one that completed does not.
  EXPECT_EQ(Count(second, "[SYNC] Initial sync detected, using bulk export path"), 1u);
  EXPECT_NE(second.find("\"successCount\":2,\"failCount\":0"), std::string::npos) << second;
}

TEST_F(SyncProcessTest, KilledDuringTheInitialSyncNothingRunsAheadOfTheCloud) {
  {
    testing::BackgroundProcess service({kService}, env_);
    const auto deadline = steady_clock::now() + seconds(60);
    // Polled every 20 ms, more often than elsewhere, to catch the service while it is still in
    // this step.
    while (steady_clock::now() < deadline && Log().find("[BULK] Step 4") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_NE(Log().find("[BULK] Step 4"), std::string::npos);
    // SIGKILL cannot be handled, so the service gets no chance to save or tidy up. What is on disk
    // is what it had written by then.
    service.Stop(SIGKILL);
  }
  const std::string config = testing::ReadFileOrEmpty(data_.File("brenvault-connector/config.json"));
  // None of the three marks of progress may exist yet: the completed flag, the last alteration ID
  // and the known vouchers. Any of them would make the next run pass over data that the cloud may
  // not have received.
  EXPECT_EQ(config.find("\"initialSyncComplete\": true"), std::string::npos) << config;
  EXPECT_EQ(config.find("lastVoucherAlterId"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_.File("brenvault-connector/voucher_ids.json")));

  const std::string restarted = RunOnce();
  EXPECT_NE(restarted.find("\"successCount\":2,\"failCount\":0"), std::string::npos) << restarted;
  ExpectCloudMatchesBooks();
  // A further run with nothing to send shows that the recovery also saved its state in full.
  EXPECT_NE(RunOnce().find("\"totalItemsSynced\":0"), std::string::npos);
}

TEST_F(SyncProcessTest, SyncNowAndStatusThroughTheControlChannel) {
  testing::BackgroundProcess service({kService}, env_);
  const auto deadline = steady_clock::now() + seconds(90);
  while (steady_clock::now() < deadline &&
         Log().find("=== Multi-company sync completed ===") == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Said here rather than as a refused connection below: a first sync that never ended, or a
  // service that never took the control port, shows in its own log.
  ASSERT_NE(Log().find("=== Multi-company sync completed ==="), std::string::npos)
      << "the first sync did not end within 90 s; the service's log:\n"
      << Log();
  // Slows each answer from Tally, so that the manual sync lasts long enough for the polling below
  // to see it running.
  Post(tally_port_, "/admin/faults", json{{"latencyMs", 200}});
  const auto control = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "control"});
    return testing::RunProcess(args, env_);
  };
  bool answering = false;
  // The channel is asked until it answers, up to 100 times, since the end of the first sync in the
  // log does not prove that it is listening.
  for (int i = 0; i < 100 && !answering; ++i) {
    answering = control({"GET_STATUS"}).exit_code == 0;
    if (!answering) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(answering) << "the control channel never answered; the service's log:\n" << Log();
  const auto sent = control({"SYNC_NOW"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"type\":\"ACK\"}\n");
  bool saw_running = false;
  json status;
  for (int i = 0; i < 300; ++i) {
    status = json::parse(control({"GET_STATUS"}).out, nullptr, false);
    const bool running = status.is_object() && status["payload"]["isRunning"].get<bool>();
    // Remembers that a run was seen. The loop ends only when running is followed by not running,
    // so an idle status from before the sync starts does not end it too early.
    saw_running = saw_running || running;
    if (saw_running && !running) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(saw_running);
  EXPECT_EQ(status["payload"]["isRunning"], false);
  EXPECT_EQ(status["payload"]["lastSyncStatus"], "success");
  EXPECT_NE(Log().find("[SYNC] Manual sync triggered"), std::string::npos);
  // This loop and the one before it have sent many of these requests, so logging them would show
  // here.
  EXPECT_EQ(Log().find("\"type\":\"GET_STATUS\""), std::string::npos)
      << "status polls stay out of the service log";

  const auto unknown = control({"PING"});
  EXPECT_EQ(unknown.exit_code, 1);
  // The refusal is the service's answer to a request that reached it, unlike the connection
  // failure after the stop below.
  EXPECT_EQ(unknown.err, "Unknown request type: PING\n");
  EXPECT_EQ(service.Stop(SIGINT), 0);
  const auto stopped = control({"GET_STATUS"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_TRUE(stopped.err.starts_with("HTTP request failed: ")) << stopped.err;
}

// What an administrator sees: all well while the service runs paired against both simulators, then
// each failure with its own exit code; and a support bundle that holds no secret the cloud issued.
TEST_F(SyncProcessTest, StatusAndSupportBundleOfAPairedConnector) {
  // Held by pointer so that the service can be stopped and its handle released midway, with the
  // status asked once more afterwards.
  auto service = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{kService}, env_);
  const auto deadline = steady_clock::now() + seconds(90);
  while (steady_clock::now() < deadline &&
         Log().find("=== Multi-company sync completed ===") == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return testing::RunProcess(args, env_);
  };
  const auto text = cli({"status"});
  EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("Service:     ok      running"), std::string::npos) << text.out;
  // The 20 is the beginning of the year, the part of the time that does not change from run to
  // run.
  EXPECT_NE(text.out.find("Last sync:   ok      success, finished 20"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Cloud:       ok      answers and accepts the credentials"), std::string::npos);
  const json status = json::parse(cli({"status", "--json"}).out, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["exitCode"], 0);
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["tally"]["ok"], true);
  EXPECT_EQ(status["cloud"]["ok"], true);
  EXPECT_EQ(status["sync"]["lastSyncStatus"], "success");

  const std::string bundle = data_.File("bundle.tar.gz");
  const auto made = cli({"support-bundle", bundle});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // tar's -C needs a directory that already exists.
  std::filesystem::create_directory(data_.File("unpacked"));
  ASSERT_EQ(testing::RunProcess({"/bin/tar", "-xzf", bundle, "-C", data_.File("unpacked")}).exit_code, 0);
  size_t files = 0;
  bool has_service_log = false;
  const json secrets = Get(cloud_port_, "/admin/secrets");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_.File("unpacked"))) {
    if (!entry.is_regular_file()) continue;
    ++files;
    has_service_log = has_service_log || entry.path().filename().string().starts_with("service-");
    const std::string content = testing::ReadFileOrEmpty(entry.path());
    for (const json& secret : secrets) {
      EXPECT_EQ(content.find(secret.get<std::string>()), std::string::npos)
          << entry.path() << " holds a secret";
    }
  }
  // The number of files and the presence of a service log show that the search for secrets had
  // something to read.
  EXPECT_GE(files, 6u);
  EXPECT_TRUE(has_service_log);

  // Tally goes down while the service still runs, so this status has one failure to report, with
  // code 6.
  tally_.reset();
  EXPECT_EQ(cli({"status"}).exit_code, 6) << "Tally down";
  EXPECT_EQ(service->Stop(SIGINT), 0);
  service.reset();
  const auto stopped = cli({"status"});
  // Tally is still down here, so two things are wrong at once, and the stopped service decides the
  // code: 4 and not 6.
  EXPECT_EQ(stopped.exit_code, 4) << stopped.out;
  EXPECT_NE(stopped.out.find("Service:     PROBLEM"), std::string::npos) << stopped.out;
}

// Another local account, against the real service: it cannot use the channel (it cannot read the
// key), a request without the key's proof is refused, and nothing it sends changes a setting.
TEST_F(SyncProcessTest, AnotherAccountGetsNothingThroughTheChannel) {
  // Changing to another user id takes root, so the test is skipped for ordinary accounts rather
  // than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ::chmod(data_.path().c_str(), 0755);  // only the connector's own folder and files stand in the way
  // No sync runs meanwhile: its saves would change config.json under the comparisons below.
  ASSERT_EQ(Cli({"config", "set", "autoSync", "false"}), 0);
  testing::BackgroundProcess service({kService}, env_);
  const auto control = [&](std::vector<std::string> args, bool as_nobody) {
    args.insert(args.begin(), {kCli, "control"});
    // Inserted in front of the CLI's path, so that setpriv is the program started and everything
    // after the -- is the command it runs under the other id, without extra groups.
    if (as_nobody)
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return testing::RunProcess(args, env_);
  };
  bool answering = false;
  for (int i = 0; i < 200 && !answering; ++i) {
    answering = control({"GET_STATUS"}, false).exit_code == 0;
    if (!answering) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(answering) << "the service never answered its administrator";
  const std::string config = data_.path() + "/brenvault-connector/config.json";
  // Reads from the file the two settings that the requests below try to change. A file that is not
  // a JSON object gives null.
  const auto settings = [&] {
    const json file = json::parse(testing::ReadFileOrEmpty(config), nullptr, false);
    return file.is_object() ? json{{"tallyHost", file["tallyHost"]}, {"apiBaseUrl", file["apiBaseUrl"]}}
                            : json();
  };
  const json before = settings();
  // Two nulls would be equal, so the comparisons need a real starting value.
  ASSERT_FALSE(before.is_null());

  // The CLI run by the other account stops before it has anything to send, because it cannot read
  // the key.
  const auto refused = control({"SET_CONFIG", R"({"tallyHost":"evil.example"})"}, true);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("cannot read the control channel's key"), std::string::npos) << refused.err;
  // Goes round the CLI and speaks to the control port directly, which shows that the service
  // itself checks for the proof and does not rely on its client.
  httplib::Client raw("127.0.0.1", 9123);
  const auto forged =
      raw.Post("/", R"({"type":"SET_CONFIG","payload":{"tallyHost":"evil.example"}})", "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(settings(), before) << "no setting changed";

  // The administrator is served, but not with what only administrators set on the file.
  const auto admin = control({"SET_CONFIG", R"({"apiBaseUrl":"http://127.0.0.1:1/api/v1"})"}, false);
  // The key gets the administrator's request in, yet this setting is still refused. Holding the
  // key and being able to change a setting through the channel are two separate checks.
  EXPECT_EQ(admin.exit_code, 1);
  EXPECT_TRUE(admin.err.starts_with("setting \"apiBaseUrl\" cannot be changed here")) << admin.err;
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace brenvault
