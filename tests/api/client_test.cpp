/*
 * Drives the cloud API code from the signature up to company linking and pairing, with a fake HTTP
 * client in place of the network. The plain tests check pure functions against fixed texts, while
 * the fixture tests put a store, a hand-driven clock and a constant nonce behind one client, which
 * makes signatures repeatable. A test queues the answers it wants, calls an endpoint or service,
 * then reads what the fake recorded. Credentials live in the store and not in the client, so
 * pairing or losing them between two calls changes what the same client does next.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/company_service.h"
#include "api/endpoints.h"
#include "api/pairing.h"
#include "config/store.h"
#include "core/hash.h"
#include "core/scheduler.h"
#include "launcher/launcher.h"
#include "service/auth_policy.h"
#include "support/capturing_sink.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace brenvault::api {
namespace {

// The signed text joins v1, the method, the path, the time, the nonce and a hash of the body with
// colons. Host and scheme are left out. The HMAC of that text under the secret is the signature,
// so a change to a field's order or form changes the expected value below and the one in
// SignedRequestCarriesEveryHeader.
TEST(SigningTest, CanonicalTextSignsThePathOfTheFullURL) {
  const std::string nonce = "123e4567-e89b-42d3-a456-426614174000";
  const std::string body = R"({"items":[]})";
  auto canonical =
      CanonicalText("POST", "https://cloud.test/api/v1/sync/vouchers", "1765800000", nonce, body);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical,
            "v1:POST:/api/v1/sync/vouchers:1765800000:123e4567-e89b-42d3-a456-426614174000:"
            "eef46741adfc3a9f76294d3b78f37a45f113092ac9d44ee77c7a038a88ff09a1");
  EXPECT_EQ(HmacSha256Hex("topsecret", *canonical),
            "3b697ff5bb1c35dd47d1081b8fec006819b0d6310e7846b2608d5e2f301a8343");

  struct Case {
    const char* url;
    const char* path;
  };
  // The path is signed decoded and without query or fragment: a%20b becomes "a b", and ?x=1#frag
  // is dropped. Otherwise it is kept as written, so the double slash before companies is not
  // collapsed, and cmp%2F1 gives a real slash.
  const Case cases[] = {
      {"https://cloud.test/api/v1/sync/bulk/imports/a%20b/status?x=1#frag",
       "/api/v1/sync/bulk/imports/a b/status"},
      {"https://cloud.test/api/v1//companies", "/api/v1//companies"},
      {"http://127.0.0.1:8080/api/v1/companies/cmp%2F1", "/api/v1/companies/cmp/1"},
  };
  for (const Case& c : cases) {
    auto text = CanonicalText("GET", c.url, "1", nonce, "");
    ASSERT_TRUE(text.ok()) << c.url;
    // The last field depends on the body alone, which is the same in these cases, so one constant
    // serves them all.
    EXPECT_EQ(*text, std::string("v1:GET:") + c.path + ":1:" + nonce +
                         ":e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  EXPECT_FALSE(CanonicalText("GET", "not a url", "1", nonce, "").ok());
}

TEST(SigningTest, NoncesAreVersionFourUuids) {
  const auto first = NewUuidV4();
  const auto second = NewUuidV4();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // The length must hold before the characters at 14 and 19 are read. In the 8-4-4-4-12 layout,
  // position 14 (8+1+4+1) opens the third group and holds the version digit.
  ASSERT_EQ(first->size(), 36u);
  EXPECT_EQ((*first)[14], '4');
  // Position 19 opens the fourth group, whose top two bits are 10 in this kind of UUID. That
  // leaves 8, 9, a or b, and only lower case passes here.
  EXPECT_NE(std::string("89ab").find((*first)[19]), std::string::npos);
}

TEST(APIErrorTest, ErrorTexts) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  };
  // Keys match in any letter case, and a blank code is left out with its parentheses. When the
  // message is blank, not a string, or the body is not JSON, the raw body is shown instead and the
  // code is not picked out, as with "X" below.
  const Case cases[] = {
      {409, R"({"message":"company exists","code":"CONFLICT"})", "API error 409 (CONFLICT): company exists"},
      {400, R"({"Message":"bad type","CODE":"  "})", "API error 400: bad type"},
      {500, "<html>oops</html>", "API error 500: <html>oops</html>"},
      {404, R"({"message":"   ","code":"X"})", R"(API error 404: {"message":"   ","code":"X"})"},
      {422, R"({"message":5})", R"(API error 422: {"message":5})"},
      // No body: no trailing colon, the status's own words instead.
      {404, "", "API error 404 (Not Found, no details given)"},
      {503, " \n", "API error 503 (Service Unavailable, no details given)"},
      {418, "", "API error 418 (client error, no details given)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAPIError(c.status, c.body).Text(), c.text);
  // The limit is inclusive: 1024 characters pass unchanged, and the 1025th is replaced by the
  // marker, which comes on top of the 1024 kept.
  EXPECT_EQ(ResponsePreview(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(ResponsePreview(std::string(1025, 'a')), std::string(1024, 'a') + "...[truncated]");
}

TEST(BaselineTest, GUIDsAreNormalised) {
  // Entries are trimmed, blank ones dropped, duplicates merged and the rest sorted by byte value.
  // Letter case counts, so "B" and "b" both stay, and "B" comes before "a".
  EXPECT_EQ(NormalizeVoucherBaselineGUIDs({" b ", "B", "a", "b", "", "   ", "a"}),
            (std::vector<std::string>{"B", "a", "b"}));
}

// Counts the requests to open the app instead of starting a program, and reports success each
// time.
struct CountingLauncher final : AppLauncher {
  Status LaunchApp(const Logger&) override {
    ++launches;
    return Ok();
  }
  int launches = 0;
};

// Members are built in the order they are declared: the store's initializer uses dir_ and log_, so
// both must stay above it. Destruction runs the other way, which keeps the folder in place until
// the store is gone.
class APIClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  Store store_{testing::CapturingLogger(log_), StoreOptions{dir_.path(),
                                                            platform::DataProtectorForMachine("m"),
                                                            "https://cloud.test/api/v1",
                                                            nullptr,
                                                            {},
                                                            false}};
  std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
  std::shared_ptr<CountingLauncher> launcher_ = std::make_shared<CountingLauncher>();
  // The same second as the timestamp signed in CanonicalTextSignsThePathOfTheFullURL; the
  // signature compared in SignedRequestCarriesEveryHeader depends on it.
  ManualScheduler clock_{SystemTime(std::chrono::seconds(1765800000))};

  // Clients made here share the fixture's store, HTTP fake and launcher, so a test may set
  // credentials before or after this call.
  Client MakeClient() {
    ClientOptions options;
    options.clock = clock_.AsClock();
    options.nonce = [] { return Result<std::string>(std::string("123e4567-e89b-42d3-a456-426614174000")); };
    return Client(store_, testing::CapturingLogger(log_), http_,
                  UnpairedServicePolicy(store_, launcher_, testing::CapturingLogger(log_)), options);
  }
};

TEST_F(APIClientTest, SignedRequestCarriesEveryHeader) {
  store_.SetConnectorCredentials("con", "key-1", "topsecret");
  Client client = MakeClient();
  // An empty list must encode as "items":[] and not as null, because the body is part of what is
  // signed.
  std::vector<tally::Voucher> none;
  ASSERT_TRUE(SyncDataSignedWithCompany(client, "/sync/vouchers", "cmp_1", none).ok());
  // An empty company id means no X-Company-ID header at all, rather than one with an empty value.
  // The second recorded request shows this below.
  ASSERT_TRUE(UpdateSyncTimestampForCompany(client, "").ok());

  const net::HttpRequest& sent = http_->requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://cloud.test/api/v1/sync/vouchers");
  EXPECT_EQ(sent.body, R"({"items":[]})");
  EXPECT_EQ(sent.timeout, std::chrono::seconds(60));
  EXPECT_FALSE(sent.follow_redirects) << "a redirect would carry the key and the signature elsewhere";
  // Secret, time, nonce, path and body equal those of the first signing test, so the signature
  // must be the same constant.
  EXPECT_EQ(http_->Header(0, "X-Signature"),
            "3b697ff5bb1c35dd47d1081b8fec006819b0d6310e7846b2608d5e2f301a8343");
  EXPECT_EQ(http_->Header(0, "X-Api-Key"), "key-1");
  EXPECT_EQ(http_->Header(0, "X-Timestamp"), "1765800000");
  EXPECT_EQ(http_->Header(0, "X-Nonce"), "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(http_->Header(0, "X-Connector-Version"), "1.0.4");
  EXPECT_EQ(http_->Header(0, "X-Connector-Capabilities"), "voucher_entries_v1");
  EXPECT_EQ(http_->Header(0, "X-Company-ID"), "cmp_1");
  EXPECT_EQ(http_->Header(1, "Content-Type"), "application/json");
  EXPECT_EQ(http_->Header(1, "X-Company-ID"), "<absent>");
  EXPECT_EQ(http_->requests[1].body, "");
}

TEST_F(APIClientTest, WithoutCredentialsNothingIsSentAndTheAppIsAskedFor) {
  Client client = MakeClient();
  auto result = client.DoSignedRequest("GET", "/companies");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "connector not paired: missing api_key or api_secret");
  EXPECT_TRUE(http_->requests.empty());
  // A missing credential goes through the unpaired policy, which asks for the app although no
  // request was made.
  EXPECT_EQ(launcher_->launches, 1);
}

// A trusted cloud's redirect (or one forged on the way) is not followed with the signature: the
// request fails, saying why, and nothing is sent to the address the answer names.
TEST_F(APIClientTest, ASignedRequestFollowsNoRedirect) {
  store_.SetConnectorCredentials("con", "key-1", "secret");
  for (const long status : {301L, 302L, 307L, 308L}) {
    http_->Answer(status, "");
    Client client = MakeClient();
    auto result = client.DoSignedRequest("GET", "/companies");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), "the cloud answered HTTP " + std::to_string(status) +
                                         " (a redirect): a signed request is not sent on to another address; "
                                         "check apiBaseUrl");
  }
  // One request per status. Had a redirect cleared the credentials as a 401 does, the later rounds
  // would have stopped before sending.
  EXPECT_EQ(http_->requests.size(), 4u);
  for (const auto& request : http_->requests) EXPECT_FALSE(request.follow_redirects);
  EXPECT_TRUE(store_.IsPaired());
}

TEST_F(APIClientTest, UnauthorizedClearsTheCredentialsAndAsksForTheApp) {
  store_.SetConnectorCredentials("con", "key-1", "secret");
  http_->Answer(401, R"({"message":"revoked"})");
  Client client = MakeClient();
  auto result = client.DoSignedRequest("GET", "/updates/manifest");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "connector unpaired: API returned 401 Unauthorized");
  EXPECT_FALSE(store_.IsPaired());
  EXPECT_EQ(store_.GetAPIKey(), "");
  // Counted before the next call, since that one takes the unpaired path, which asks for the app
  // as well.
  EXPECT_EQ(launcher_->launches, 1);
  EXPECT_EQ(log_->Count("[AUTH] 401 Unauthorized"), 1u);

  // The same client now finds the store empty and stops before the HTTP layer, so the request
  // count stays at one.
  auto next = client.DoSignedRequest("GET", "/companies");
  EXPECT_EQ(next.error().Text(), "connector not paired: missing api_key or api_secret");
  EXPECT_EQ(http_->requests.size(), 1u);
}

TEST_F(APIClientTest, BodiesThatCannotBeEncodedFailBeforeSending) {
  store_.SetConnectorCredentials("con", "key-1", "secret");
  Client client = MakeClient();
  tally::ProfitAndLossReport report;
  // JSON has no way to write NaN, so encoding fails and the error comes back before anything is
  // signed or sent.
  report.net_profit = std::nan("");
  const Status sent = SyncProfitAndLossReport(client, "cmp", &report);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Text(), "failed to marshal request body: json: unsupported value: NaN");
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_EQ(SyncProfitAndLossReport(client, "cmp", nullptr).error().Text(), "profit and loss report is nil");
}

TEST_F(APIClientTest, ErrorsAndDecodingOfEndpoints) {
  store_.SetConnectorCredentials("con", "key-1", "secret");
  Client client = MakeClient();
  http_->FailTransport();
  EXPECT_TRUE(GetVoucherBaseline(client, "c")
                  .error()
                  .Text()
                  .starts_with("failed to fetch voucher baseline: request failed: "));
  http_->Answer(200, R"({"Items":null})");
  // The fallback holds one element, so a failed call could not pass for an empty list. A null list
  // reads as empty, and "Items" matches whatever its case.
  EXPECT_TRUE(GetVoucherBaseline(client, "c").value_or({"x"}).empty());
  http_->Answer(200, R"({"IMPORTID":"imp_1","status":"waiting","extra":1})");
  auto import = TriggerBulkImport(client, "c", "obj/1.csv", "ledgers");
  ASSERT_TRUE(import.ok());
  EXPECT_EQ(import->import_id, "imp_1");
  // skipAggregations is sent as true without the caller asking for it.
  EXPECT_EQ(http_->requests.back().body,
            R"({"objectPath":"obj/1.csv","skipAggregations":true,"type":"ledgers"})");
  // A 200 status is not enough: a body that does not parse is an error, with a prefix that sets it
  // apart from a failed request.
  http_->Answer(200, "not json");
  EXPECT_TRUE(GetBulkImportStatus(client, "c", "imp_1")
                  .error()
                  .Text()
                  .starts_with("failed to parse status response: "));
  http_->Answer(503, R"({"message":"busy","code":"UNAVAILABLE"})");
  // An empty batch is still sent, with an empty array, and the cloud's error is wrapped in the
  // name of the operation.
  EXPECT_EQ(TriggerBulkImportBatch(client, "c", {}).error().Text(),
            "failed to trigger bulk import batch: API error 503 (UNAVAILABLE): busy");
  EXPECT_EQ(http_->requests.back().body, R"({"imports":[]})");
  EXPECT_EQ(http_->requests.back().url, "https://cloud.test/api/v1/sync/bulk/import-batch");
}

TEST_F(APIClientTest, CompanyLinkingUsesTheCacheThenExactNames) {
  Client client = MakeClient();
  CompanyService companies(client, store_, testing::CapturingLogger(log_));
  store_.SetCachedCompanyID("Acme", "cmp_cached");
  EXPECT_EQ(companies.LinkCompany("Acme").value_or(""), "cmp_cached");  // unpaired, and no request
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_EQ(companies.GetCompanies().error().Text(), "not authenticated. Please pair the connector first");

  store_.SetConnectorCredentials("con", "key-1", "secret");
  // Names are compared exactly: "beta ltd" is passed over for its case, and of the two equal names
  // the first listed wins, giving cmp_2, which is then cached.
  http_->Answer(
      200,
      R"([{"id":"cmp_1","name":"beta ltd"},{"id":"cmp_2","name":"Beta Ltd"},{"id":"cmp_3","name":"Beta Ltd"}])");
  EXPECT_EQ(companies.LinkCompany("Beta Ltd").value_or(""), "cmp_2");
  EXPECT_EQ(store_.GetCachedCompanyID("Beta Ltd"), "cmp_2");

  // "Gamma" lacks the trailing space of "Gamma ", so nothing matches and a company is created with
  // the name exactly as given.
  http_->Answer(200, R"([{"id":"cmp_1","name":"Gamma"}])");
  http_->Answer(201, R"({"name":"Gamma "})");  // created without an id
  // The fallback "?" tells the two outcomes apart: linking succeeded with an empty id, where a
  // failure would have given "?".
  EXPECT_EQ(companies.LinkCompany("Gamma ").value_or("?"), "");
  EXPECT_EQ(http_->requests.back().body, R"({"name":"Gamma "})");
  // Outcomes are used in the order queued: the list request fails, linking goes on to create the
  // company all the same, and the id comes from that answer.
  http_->FailTransport();
  http_->Answer(201, R"({"id":"cmp_9","name":"Gamma "})");
  EXPECT_EQ(companies.LinkCompany("Gamma ").value_or(""), "cmp_9") << "an empty cached id is resolved again";
}

TEST_F(APIClientTest, TheCompanyListMustBeAnArray) {
  store_.SetConnectorCredentials("con", "key-1", "secret");
  Client client = MakeClient();
  CompanyService companies(client, store_, testing::CapturingLogger(log_));
  // An empty second text marks a body that must decode to an empty list, so null counts as no
  // companies. A list wrapped in "items" is refused here, although the voucher baseline answer has
  // that shape.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "cannot decode a object as a list"},
      {R"({"items":[]})", "cannot decode a object as a list"},
      {"\"x\"", "cannot decode a string as a list"},
      {"null", ""},
      {"[]", ""}};
  for (const auto& [body, error] : cases) {
    http_->Answer(200, body);
    auto listed = companies.GetCompanies();
    if (*error == '\0') {
      ASSERT_TRUE(listed.ok()) << body;
      EXPECT_TRUE(listed->empty());
    } else {
      ASSERT_FALSE(listed.ok()) << body;
      EXPECT_EQ(listed.error().Text(), error);
    }
  }
}

TEST_F(APIClientTest, PairingStoresOnlyCompleteClaims) {
  Client client = MakeClient();
  PairingService pairing(client, store_, testing::CapturingLogger(log_));
  http_->FailTransport();
  auto failed = pairing.InitConnector();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Text().starts_with("failed to init connector: request failed: "));
  // The fingerprint is kept even though the request failed, so a later attempt presents the same
  // one.
  EXPECT_EQ(store_.GetFingerprint().size(), 64u) << "stored before the request";
  EXPECT_EQ(store_.GetFingerprint(), GetFingerprint().value_or(""));

  http_->Answer(200, R"({"pairing_code":"AB12CD","poll_token":"tok"})");
  auto started = pairing.InitConnector();
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started->restore_mode);
  EXPECT_EQ(log_->Count("AB12CD"), 0u) << "the code is not logged in full";
  EXPECT_EQ(log_->Count("\"code\":\"AB****\""), 1u);

  // The status is matched by case: "claimed" is read without error but is not a claim, so nothing
  // is stored although all the credentials are there.
  http_->Answer(200, R"({"status":"claimed","connector_id":"c","api_key":"k","api_secret":"s"})");
  EXPECT_TRUE(pairing.PollForClaimOnce("tok").ok());
  EXPECT_FALSE(store_.IsPaired());
  // Polling identifies itself with the poll token, as there is no key to sign with yet.
  EXPECT_EQ(http_->Header(http_->requests.size() - 1, "Authorization"), "Bearer tok");

  // A claim that lacks credentials fails as a whole and names each missing field; the connector id
  // that did arrive does not make the store paired.
  http_->Answer(200, R"({"status":"CLAIMED","connector_id":"c"})");
  EXPECT_EQ(pairing.PollForClaimOnce("tok").error().Text(),
            "claimed connector response missing api_key, api_secret");
  EXPECT_FALSE(store_.IsPaired());

  http_->Answer(
      200, R"({"status":"CLAIMED","connector_id":"c","api_key":"k","api_secret":"s","restore_mode":true})");
  auto claimed = pairing.PollForClaimOnce("tok");
  ASSERT_TRUE(claimed.ok());
  EXPECT_TRUE(claimed->restore_mode);
  EXPECT_TRUE(store_.IsPaired());
  EXPECT_EQ(store_.GetConnectorID(), "c");
}

TEST(DeviceIdentityTest, FingerprintIsAStableHashOfTheMachineID) {
  // Pins the derivation to a known result: a change to it would give the same machine a different
  // fingerprint.
  EXPECT_EQ(FingerprintFromMachineID("0123456789abcdef0123456789abcdef"),
            "f254206b0c9be816bc411f5e82819f7a5c63b976434832eda18d082ae9c14667");
  // Keeps the first two characters and stars the rest, the form the pairing log line shows.
  EXPECT_EQ(MaskPairingCode("AB12CD"), "AB****");
  EXPECT_FALSE(GetMachineName().empty());
}

}  // namespace
}  // namespace brenvault::api
