// The API client against the cloud simulator over a real loopback socket.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/client.h"
#include "api/company_service.h"
#include "api/endpoints.h"
#include "api/pairing.h"
#include "cloud_server.h"
#include "config/store.h"
#include "csv_reader.h"
#include "launcher/launcher.h"
#include "service/auth_policy.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace brenvault::api {
namespace {

using nlohmann::json;

// Counts requests to open the app without starting one, so a test can tell that the unpaired
// policy ran.
struct NoLauncher final : AppLauncher {
  Status LaunchApp(const Logger&) override {
    ++launches;
    return Ok();
  }
  int launches = 0;
};

// Runs a real client and store against a simulator started for each test. The client speaks HTTP
// over loopback, while `Admin` plays the part of the cloud's operator: it claims codes, injects
// faults and looks at what was stored.
class CloudSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloudsim::CloudOptions options;
    // Short steps let an import finish well within the polling loops below, which sleep for about
    // two seconds at most.
    options.import_step = std::chrono::milliseconds(20);
    server_ = std::make_unique<cloudsim::CloudSimServer>(options);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // server has to start first because the store's base URL contains the chosen port.
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    port_ = *port;
    store_ = std::make_unique<Store>(testing::CapturingLogger(log_),
                                     StoreOptions{dir_.path(),
                                                  platform::DataProtectorForMachine("m"),
                                                  "http://127.0.0.1:" + std::to_string(port_) + "/api/v1",
                                                  nullptr,
                                                  {},
                                                  false});
    client_ =
        std::make_unique<Client>(*store_, testing::CapturingLogger(log_), http_,
                                 UnpairedServicePolicy(*store_, launcher_, testing::CapturingLogger(log_)));
  }

  // A null body means GET and anything else means POST, so a POST with nothing to say must pass
  // json::object(). No reply gives a null value and bad JSON a discarded one; neither throws.
  json Admin(const std::string& path, const json& body = nullptr) {
    httplib::Client admin("127.0.0.1", port_);
    auto response = body.is_null() ? admin.Get(path) : admin.Post(path, body.dump(), "application/json");
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  // Walks the whole pairing: ask for a code, see it pending, claim it as the operator, then poll
  // again to collect the credentials. A failed ASSERT leaves this helper but not the test that
  // called it, so later checks may fail as a consequence.
  void Pair() {
    PairingService pairing(*client_, *store_, testing::CapturingLogger(log_));
    auto started = pairing.InitConnector();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    EXPECT_EQ(pairing.PollForClaimOnce(started->poll_token).value_or({}).status, "PENDING");
    EXPECT_TRUE(Admin("/admin/claim", json{{"code", started->pairing_code}}).contains("connector_id"));
    auto claimed = pairing.PollForClaimOnce(started->poll_token);
    ASSERT_TRUE(claimed.ok());
    ASSERT_EQ(claimed->status, "CLAIMED");
    ASSERT_TRUE(store_->IsPaired());
  }

  // Uploads a CSV file to a presigned address the way the bulk exporter does.
  std::string Upload(const std::string& company, const std::string& type, const std::string& csv) {
    auto address = GetPresignedUploadURL(*client_, company, type);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_TRUE(address.ok());
    const std::string url = address->url;
    // httplib's client is already bound to host and port and wants the rest of the address.
    // Whatever follows the path is kept, since the server checks it too.
    const std::string rest = url.substr(url.find("/objects/"));
    httplib::Client object_store("127.0.0.1", port_);
    auto put = object_store.Put(rest, csv, "text/csv");
    EXPECT_TRUE(put && put->status == 200);
    auto get = object_store.Get(rest);
    EXPECT_TRUE(get && get->status == 405) << "the address accepts only a PUT";
    return address->object_path;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<NoLauncher> launcher_ = std::make_shared<NoLauncher>();
  // The server goes last: it waits for the connections its clients keep open.
  std::unique_ptr<cloudsim::CloudSimServer> server_;
  int port_ = 0;
  std::shared_ptr<net::HttpClient> http_ = net::MakeHttpClient();
  // Declared before `client_`, which is built on it; members are destroyed in reverse order, so
  // the client goes first.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Client> client_;
};

TEST_F(CloudSimTest, PairingLinksCompaniesAndAcceptsSignedData) {
  Pair();
  CompanyService companies(*client_, *store_, testing::CapturingLogger(log_));
  auto id = companies.LinkCompany("Acme & Sons");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // Linking the same name again must give the same id, and the single entry in the list shows that
  // no second company was made.
  EXPECT_EQ(companies.LinkCompany("Acme & Sons").value_or(""), *id);
  EXPECT_EQ(companies.GetCompanies().value_or({}).size(), 1u);

  std::vector<tally::Group> groups = {{"Sales Accounts", "", true, "income"}};
  ASSERT_TRUE(SyncDataSignedWithCompany(*client_, "/sync/groups", *id, groups).ok());
  tally::Voucher voucher;
  voucher.tally_guid = "guid-1";
  ASSERT_TRUE(
      SyncDataSignedWithCompany(*client_, "/sync/vouchers", *id, std::vector<tally::Voucher>{voucher}).ok());
  // The baseline is the list of vouchers the cloud holds. It shows the new voucher here and is
  // empty once the deletion below has been sent.
  EXPECT_EQ(GetVoucherBaseline(*client_, *id).value_or({}), std::vector<std::string>{"guid-1"});
  ASSERT_TRUE(SyncDeletedVouchers(*client_, *id, {{"guid-1"}}).ok());
  EXPECT_TRUE(GetVoucherBaseline(*client_, *id).value_or({"x"}).empty());
  tally::ProfitAndLossReport report;
  report.from_date = "2025-04-01";
  ASSERT_TRUE(SyncProfitAndLossReport(*client_, *id, &report).ok());
  ASSERT_TRUE(UpdateSyncTimestampForCompany(*client_, *id).ok());
  EXPECT_TRUE(companies.GetCompanyByID(*id).value_or({}).last_sync_at.has_value());

  // Asks the server what it kept, since a successful reply alone does not show that the fields
  // arrived.
  EXPECT_EQ(Admin("/admin/companies/" + *id + "/records/groups")[0]["category"], "income");
  // The report had no rows, and they must arrive as an empty array and not as null.
  EXPECT_EQ(Admin("/admin/companies/" + *id + "/profit-and-loss")["rows"], json::array());
}

TEST_F(CloudSimTest, BulkImportsParseTheUploadedCsv) {
  Pair();
  CompanyService companies(*client_, *store_, testing::CapturingLogger(log_));
  const std::string id = companies.LinkCompany("Acme").value_or("");
  // Both CSV quoting rules are covered: a comma inside quotes belongs to the value, and a doubled
  // quote stands for one. The checks on `rows` below expect both undone.
  const std::string ledgers =
      Upload(id, "ledgers", "tally_id,name\nL1,\"Cash, petty\"\nL2,\"Say \"\"hi\"\"\"\n");
  auto import = TriggerBulkImportWithMode(*client_, id, ledgers, "ledgers", "snapshot");
  ASSERT_TRUE(import.ok());
  std::string status;
  // A poll that fails gives an empty status, so the loop tries again. After 200 rounds it gives
  // up, and the check below reports the last status seen.
  for (int i = 0; i < 200 && status != "completed" && status != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = GetBulkImportStatus(*client_, id, import->import_id).value_or({}).status;
  }
  EXPECT_EQ(status, "completed");
  const json rows = Admin("/admin/companies/" + id + "/tables/ledgers");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "Cash, petty");
  EXPECT_EQ(rows[1]["name"], "Say \"hi\"");

  // Set after the first import has completed, so that the fault falls on the batch.
  Admin("/admin/faults", json{{"failImports", 1}});
  const std::string vouchers = Upload(id, "vouchers", "voucher_guid,amount\nV1,1.00\n");
  auto batch = TriggerBulkImportBatch(*client_, id, {{"vouchers", vouchers}, {"ledgers", ledgers}});
  ASSERT_TRUE(batch.ok());
  // `status` still says "completed" from the first import, so this loop waits for "failed" alone.
  for (int i = 0; i < 200 && status != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = GetBulkImportBatchStatus(*client_, id, batch->batch_id).value_or({}).status;
  }
  EXPECT_EQ(status, "failed");
}

// Uploads stream to files: a refused one is still read off the connection, which then carries the
// next upload, and what is kept is exactly what was sent.
TEST_F(CloudSimTest, UploadsAreCheckedAndKeptByteForByte) {
  Pair();
  CompanyService companies(*client_, *store_, testing::CapturingLogger(log_));
  const std::string id = companies.LinkCompany("Acme").value_or("");
  auto address = GetPresignedUploadURL(*client_, id, "vouchers");
  ASSERT_TRUE(address.ok());
  const std::string rest = address->url.substr(address->url.find("/objects/"));
  // Changes the last character and nothing else, and picks one that is sure to differ.
  const std::string tampered = rest.substr(0, rest.size() - 1) + (rest.back() == '0' ? "1" : "0");
  std::string csv = "voucher_guid,amount\n";
  // The rows make the file about 589 kB, far more than a single small read, so the streaming path
  // is put to work.
  for (int i = 0; i < 50000; ++i) csv += "V" + std::to_string(i) + ",1.00\n";
  // The length is given because the text holds a zero byte: without it the string would end after
  // 7 of its 11 bytes. The carriage return and the accented letter would show any conversion on
  // the way.
  csv += std::string("caf\xC3\xA9\r\n\0end", 11);

  httplib::Client object_store("127.0.0.1", port_);
  // Both uploads share one connection. If the refused body were left unread, its bytes would be
  // taken for the start of the next request.
  object_store.set_keep_alive(true);
  auto refused = object_store.Put(tampered, csv, "text/csv");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // A refused upload must leave no file behind, not even a partial one.
  EXPECT_TRUE(server_->UploadedFiles(id, "vouchers").empty());
  auto stored = object_store.Put(rest, csv, "text/csv");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  // Comparing the whole list also shows that there is exactly one file.
  EXPECT_EQ(server_->UploadedFiles(id, "vouchers"), std::vector<std::string>{csv});
}

// Holds the simulator's own row writer to the output of nlohmann::json, byte for byte, for awkward
// names and values.
TEST(CloudSimCsvTest, RowsAreStoredAsTheJsonLibraryWouldWriteThem) {
  const std::vector<std::vector<std::string>> tables = {
      {"tally_id", "name", "amount"},
      {"b", "a", "b", "c"},  // a repeated name keeps its last value, as an object would
      {"z\x01", "\xC3\xA9t\xC3\xA9", "\"q\"", ""},
  };
  // After the ordinary escapes come byte sequences that are not valid UTF-8: a cut-off character,
  // an overlong form, a surrogate and a stray 0xFF. The library is told to replace these, and the
  // writer must do it in the same way.
  const std::vector<std::string> values = {"plain",
                                           "",
                                           "quote \" and \\ backslash",
                                           "tab\tline\nfeed\rcr\b\f\x1f\x7f",
                                           "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                           "broken \xC3",
                                           "overlong \xC0\xAF",
                                           "surrogate \xED\xA0\x80",
                                           "\xFF"};
  for (const auto& header : tables) {
    cloudsim::RowJsonWriter writer(header);
    // Each round moves the values along by one column. There are 9 values and 9 rounds, so each
    // column meets each value once.
    for (size_t shift = 0; shift < values.size(); ++shift) {
      std::vector<std::string> record;
      nlohmann::json object = nlohmann::json::object();
      for (size_t c = 0; c < header.size(); ++c) {
        record.push_back(values[(shift + c) % values.size()]);
        // Assigning by name makes the last of two equal columns win. With the header b, a, b, c
        // the first round keeps the third value for "b", and the library writes its keys sorted.
        object[header[c]] = record.back();
      }
      EXPECT_EQ(writer.Write(record), object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << header[0] << " / " << record[0];
    }
  }
}

TEST_F(CloudSimTest, TheServerChecksEverySignedRequest) {
  Pair();
  // A replayed nonce is refused, which also shows the server checks what the client signs.
  ClientOptions fixed;
  // The nonce is fixed but the clock is the real one, so the second request can be refused for its
  // nonce while its timestamp is still current.
  fixed.nonce = [] { return Result<std::string>(std::string("123e4567-e89b-42d3-a456-426614174000")); };
  Client replaying(*store_, testing::CapturingLogger(log_), http_,
                   UnpairedServicePolicy(*store_, launcher_, testing::CapturingLogger(log_)), fixed);
  ASSERT_TRUE(replaying.DoSignedRequest("GET", "/companies").ok());
  auto replayed = replaying.DoSignedRequest("GET", "/companies");
  ASSERT_FALSE(replayed.ok());
  // The refusal arrives as a 401, which the client treats like revoked credentials: it clears them
  // and asks for the app.
  EXPECT_EQ(replayed.error().Text(), "connector unpaired: API returned 401 Unauthorized");
  EXPECT_FALSE(store_->IsPaired());
  EXPECT_EQ(launcher_->launches, 1);
}

TEST_F(CloudSimTest, RevokedCredentialsAndServerFaults) {
  Pair();
  CompanyService companies(*client_, *store_, testing::CapturingLogger(log_));
  const std::string id = companies.LinkCompany("Acme").value_or("");
  // A 403 concerns this one company and does not unpair the connector; the calls below still go
  // out signed.
  EXPECT_EQ(SyncDataSignedWithCompany(*client_, "/sync/stock", "cmp_other", std::vector<tally::StockItem>{})
                .error()
                .Text(),
            "API error 403 (FORBIDDEN): company does not belong to this connector");
  // One server error is asked for. It is reported as it stands and the credentials stay, as the
  // next call shows by reaching the server and getting a 401.
  Admin("/admin/faults", json{{"http5xx", 1}});
  EXPECT_EQ(UpdateSyncTimestampForCompany(*client_, id).error().Text(),
            "API error 503 (UNAVAILABLE): service temporarily unavailable");
  // The empty object makes this a POST; a null body would send a GET.
  Admin("/admin/revoke", json::object());
  EXPECT_EQ(GetVoucherBaseline(*client_, id).error().Text(),
            "failed to fetch voucher baseline: connector unpaired: API returned 401 Unauthorized");
  EXPECT_FALSE(store_->IsPaired());
}

}  // namespace
}  // namespace brenvault::api
