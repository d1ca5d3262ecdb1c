// The gateway against the Tally simulator over a real loopback socket.
#include "tally/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "sim_server.h"
#include "support/capturing_sink.h"

namespace brenvault::tally {
namespace {

using nlohmann::json;

// Runs the client over real HTTP against a simulator started afresh for each test, and compares
// what it reads with the generated world behind that simulator. SetUp starts the server and stores
// its port, which the client's address callback reads. Tests steer the server through admin
// requests that plant faults, alter a voucher or report the load. A fault must be planted before
// the call it should hit; some are used up by count, while others stay in force for later calls.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tallysim::GeneratorOptions options;
    options.vouchers = 400;
    options.quirks = tallysim::SafeQuirks();
    world_ = tallysim::GenerateWorld(options);
    server_ = std::make_unique<tallysim::TallySimServer>(world_);
    // Port 0 lets the system pick a free port, so test runs side by side don't collide; the port
    // really bound comes back in the result.
    auto port = server_->Start("127.0.0.1", 0);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }

  Client MakeClient(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ClientSettings settings;
    // Reads port_ whenever the address is asked for, which lets a test move the port under a
    // living client. The lambda holds this, so the client must not outlive the fixture.
    settings.address = [this] { return TallyAddress{"127.0.0.1", port_.load()}; };
    settings.request_timeout = timeout;
    return Client(settings, testing::CapturingLogger(log_), net::MakeHttpClient());
  }

  // Without a body this is a GET, with one a POST; a POST that has nothing to say must pass
  // json::object(), since null means GET. A reply that isn't JSON gives a discarded value instead
  // of an exception.
  json Admin(const std::string& path, const json& body = nullptr) {
    httplib::Client admin("127.0.0.1", static_cast<int>(port_.load()));
    auto response = body.is_null() ? admin.Get(path) : admin.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(response);
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  tallysim::SimWorld world_;
  // Declared after world_ and therefore destroyed before it.
  std::unique_ptr<tallysim::TallySimServer> server_;
  std::atomic<int64_t> port_ = 0;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
};

TEST_F(GatewayTest, EveryOperationReadsTheSimulatedBooks) {
  Client client = MakeClient();
  auto companies = client.GetCompanies();
  ASSERT_TRUE(companies.ok()) << companies.error().Text();
  ASSERT_EQ(companies->size(), 3u);
  EXPECT_EQ((*companies)[1].name, "Gupta Textiles");  // answered as a NAME child
  EXPECT_TRUE((*companies)[2].is_aggregate);

  const tallysim::SimCompany& books = world_.companies[0];
  // value_or turns an error into an empty list, so a failed call shows up here as a wrong size.
  EXPECT_EQ(client.GetGroups(books.name).value_or({}).size(), books.groups.size());
  auto ledgers = client.GetLedgers(books.name);
  ASSERT_TRUE(ledgers.ok());
  EXPECT_EQ(ledgers->size(), books.ledgers.size());
  EXPECT_TRUE(std::any_of(ledgers->begin(), ledgers->end(), [](const Ledger& l) {
    return l.name == "Caf Supplies";
  })) << "the invalid byte is dropped, the rest kept";

  size_t expected = 0;
  // Adds 1 for a voucher that is neither cancelled nor a Sales Order, otherwise 0. GetVouchers
  // leaves those out, whereas the scan and the day counts below include them, hence their
  // different totals.
  for (const auto& v : books.vouchers) expected += !v.cancelled && v.type != "Sales Order";
  auto vouchers = client.GetVouchers(books.name, "20000101", "20991231");
  ASSERT_TRUE(vouchers.ok()) << vouchers.error().Text();
  EXPECT_EQ(vouchers->size(), expected);
  size_t streamed = 0;
  EXPECT_TRUE(client
                  .StreamVouchers(books.name, "20000101", "20991231",
                                  [&](Voucher&&) {
                                    ++streamed;
                                    return Ok();
                                  })
                  .ok());
  // The streaming call must deliver as many vouchers as the collecting one.
  EXPECT_EQ(streamed, expected);
  // The same range as above in the dashed form, which the date parser accepts as well.
  auto scan = client.GetVoucherAlterIDScan(books.name, "2000-01-01", "2099-12-31");
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->rows.size(), books.vouchers.size() - 1);  // the cancelled voucher without GUID
  EXPECT_TRUE(scan->available);

  auto day_counts = client.GetVoucherDayCounts(books.name, "20000101", "20991231");
  ASSERT_TRUE(day_counts.ok()) << day_counts.error().Text();
  int64_t counted = 0;
  for (const VoucherDayCount& day : *day_counts) counted += day.count;
  EXPECT_EQ(counted, static_cast<int64_t>(books.vouchers.size())) << "every voucher Tally holds, per day";

  EXPECT_TRUE(client.GetLedgerAlterIDScan(books.name).value_or({}).available);
  auto stock = client.GetStockItems(books.name);
  ASSERT_TRUE(stock.ok());
  EXPECT_GT(stock->size(), books.stock_items.size());  // godown rows from the Stock Summary
  EXPECT_EQ(client.GetOutstanding(books.name).value_or({}).size(), books.bills.size());
  auto pnl = client.GetProfitAndLoss(books.name, "1-Apr-2025", "31-Mar-2026");
  ASSERT_TRUE(pnl.ok());
  // The third accepted form, 1-Apr-2025, comes back normalised to 2025-04-01.
  EXPECT_EQ(pnl->from_date, "2025-04-01");
  EXPECT_NE(pnl->net_profit, 0);

  // Stands last so that the recorded requests include those of all the calls above.
  for (const json& request : Admin("/admin/requests")) EXPECT_EQ(request["contentType"], "application/xml");
}

TEST_F(GatewayTest, AnHttpErrorIsNoDataWhateverItsBody) {
  Client client = MakeClient();
  // Two faults for two requests: GetCompanies uses up the first and TestConnection the second,
  // which is why the log holds two lines with status 500.
  Admin("/admin/faults", json{{"http500", 2}});
  auto companies = client.GetCompanies();
  ASSERT_FALSE(companies.ok());
  EXPECT_EQ(companies.error().Text(), "Tally answered HTTP 500 instead of data");
  EXPECT_TRUE(companies.error().Is(ErrorCode::kUnavailable));
  EXPECT_TRUE(client.TestConnection()) << "any answer with a body counts as connected";
  EXPECT_EQ(log_->Count("\"status\":500"), 2u);
}

TEST_F(GatewayTest, ADroppedConnectionIsAReadFailure) {
  Client client = MakeClient();
  Admin("/admin/faults", json{{"drop", 1}});
  auto vouchers = client.GetVouchers(world_.companies[0].name, "20000101", "20991231");
  ASSERT_FALSE(vouchers.ok());
  EXPECT_TRUE(vouchers.error().Text().starts_with("failed to read Tally response: "))
      << vouchers.error().Text();
  // The single drop is used up, so the same client must succeed again without being rebuilt.
  EXPECT_TRUE(client.GetVouchers(world_.companies[0].name, "20000101", "20991231").ok());
}

TEST_F(GatewayTest, ASlowTallyTimesOut) {
  Client client = MakeClient(std::chrono::milliseconds(300));
  // 1500 ms of delay against a 300 ms timeout leaves a wide margin on slow machines. The delay
  // stays in force, so TestConnection below runs into it too.
  Admin("/admin/faults", json{{"latencyMs", 1500}});
  auto companies = client.GetCompanies();
  ASSERT_FALSE(companies.ok());
  EXPECT_TRUE(companies.error().Text().starts_with("failed to connect to Tally: "))
      << companies.error().Text();
  // The text opens just like that of a refused connection; the code is what marks a timeout.
  EXPECT_TRUE(companies.error().Is(ErrorCode::kTimeout));
  EXPECT_FALSE(client.TestConnection());
}

TEST_F(GatewayTest, APortChangeAppliesToTheNextRequest) {
  Client client = MakeClient();
  ASSERT_TRUE(client.TestConnection());
  const int64_t working = port_;
  port_ = 1;  // nothing listens there
  EXPECT_EQ(client.TallyURL(), "http://127.0.0.1:1");
  auto refused = client.GetCompanies();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Text().starts_with("failed to connect to Tally: ")) << refused.error().Text();
  // Exactly one line: the successful TestConnection before the port change must not have logged a
  // failure.
  EXPECT_EQ(log_->Count("Tally HTTP request failed"), 1u);
  port_ = working;
  EXPECT_TRUE(client.GetCompanies().ok());
}

TEST_F(GatewayTest, ChangesBetweenRequestsShowWithGrowingAlterIDs) {
  Client client = MakeClient();
  const tallysim::SimCompany& books = world_.companies[0];
  const std::string guid = books.vouchers[10].guid;
  const json altered =
      Admin("/admin/change", json{{"op", "alter-voucher"}, {"company", books.name}, {"guid", guid}});
  ASSERT_TRUE(altered.contains("alterId")) << altered.dump();
  // The simulator gives the changed voucher the next free ID, while books still shows the value
  // from before the change.
  EXPECT_EQ(altered["alterId"], books.next_alter_id);
  auto scan = client.GetVoucherAlterIDScan(books.name, "20000101", "20991231");
  ASSERT_TRUE(scan.ok());
  int64_t highest = 0;
  for (const auto& row : scan->rows) highest = std::max(highest, row.alter_id);
  EXPECT_EQ(highest, altered["alterId"].get<int64_t>());

  // With a limit of 31 days, 1 January to 1 March 2025 is 60 days and fails, while 1 to 31 January
  // is exactly 31 and passes.
  Admin("/admin/faults", json{{"maxVoucherRangeDays", 31}});
  EXPECT_FALSE(client.GetVouchers(books.name, "20250101", "20250301").ok());
  EXPECT_TRUE(client.GetVouchers(books.name, "20250101", "20250131").ok());

  // A Tally out of memory cuts a long answer off; the filtered one, of the changed voucher alone, fits.
  Admin("/admin/faults", json{{"clear", true}, {"maxAnswerBytes", 20000}});
  // Empties the request record, so that the load read below covers only the two voucher calls that
  // follow.
  Admin("/admin/requests/clear", json::object());
  EXPECT_FALSE(client.GetVouchers(books.name, "20000101", "20991231").ok());
  // The pair closes in on the newest ID: if highest were 901, it would be 900 and 901, and just
  // the altered voucher is expected back.
  auto changed = client.GetVouchers(books.name, "20000101", "20991231", AlterIDFilter{highest - 1, highest});
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->front().tally_guid, guid);
  const json load = Admin("/admin/load");
  // One request for the cut-off call and one for the filtered call; a silent retry or a split
  // range would push this above 2.
  EXPECT_EQ(load["requests"], 2);
  EXPECT_LE(load["largestAnswer"].get<int64_t>(), 20000);
  // Comes after the load check, since its own request would otherwise be counted there.
  auto probe = client.GetCompanyChangeProbe(books.name);
  ASSERT_TRUE(probe.ok()) << probe.error().Text();
  EXPECT_EQ(probe->alt_vch_id, highest);
}

TEST_F(GatewayTest, ProfitAndLossLineErrorAndBadDates) {
  Client client = MakeClient();
  Admin("/admin/faults", json{{"pnlLineError", "Could not set SVFROMDATE"}});
  auto pnl = client.GetProfitAndLoss(world_.companies[0].name, "20250401", "20260331");
  ASSERT_FALSE(pnl.ok());
  // The call puts its own prefix before the general refusal text, which in turn quotes the
  // LINEERROR.
  EXPECT_EQ(pnl.error().Text(),
            "tally profit and loss export failed: Tally could not answer the request (Tally said: Could not "
            "set SVFROMDATE)");

  auto bad = client.GetVouchers("x", "April", "20260331");
  // The error names the field and repeats the rejected text, so a caller can tell which of the two
  // dates was wrong.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "invalid voucher from date \"April\": expected YYYYMMDD, YYYY-MM-DD, or dd-Mmm-yyyy");
}

}  // namespace
}  // namespace brenvault::tally
