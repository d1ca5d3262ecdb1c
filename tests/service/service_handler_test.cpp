// The service's request handler with the real sync service, over both simulators.
#include "service/service_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/diagnostic_leveler.h"
#include "support/simulated_books.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using nlohmann::json;

class ServiceHandlerTest : public testing::SimulatedBooksTest {
 protected:
  // The null argument is the update check. The tests do without one, except the release test,
  // which builds its own handler.
  void SetUp() override {
    Start(1);
    handler_ =
        std::make_unique<ServiceHandler>(*connector_.sync, *connector_.tally, *store_, nullptr, Logger_());
  }
  // The diagnostic window acts on the leveler behind RuntimeLeveler, which outlives the fixture;
  // left open, it would carry debug logging into the next test.
  void TearDown() override { ApplyDiagnosticLoggingUntil(""); }

  // Calls the handler directly, with no channel between, so a test sees the answer exactly as the
  // handler made it. A null payload stands for a request that brings none.
  ipc::Response Ask(const std::string& type, json payload = nullptr) {
    return handler_->HandleRequest(ipc::Request{type, std::move(payload)});
  }

  std::unique_ptr<ServiceHandler> handler_;
};

// The connector's own credentials stay in the answer as null, so the keys must be present for
// these lookups on a const object; s3SecretKey is left out altogether.
TEST_F(ServiceHandlerTest, ConfigNeverCarriesCredentials) {
  Pair();
  store_->SetAll(json{{"s3SecretKey", "s3-secret"}, {"authToken", "token"}});
  const ipc::Response answer = Ask("GET_CONFIG");
  EXPECT_EQ(answer.type, "CONFIG");
  const json config = json::parse(answer.payload_json.value_or("{}"));
  EXPECT_TRUE(config["apiKey"].is_null());
  EXPECT_TRUE(config["apiSecret"].is_null());
  EXPECT_TRUE(config["authToken"].is_null());
  EXPECT_FALSE(config.contains("s3SecretKey"));
  EXPECT_EQ(config["tallyPort"], tally_port_);
  EXPECT_TRUE(store_->IsPaired()) << "the store itself keeps them";
}

// A request without a payload is still acknowledged and logged as an update. In the second request
// the null tallyHost leaves the stored host as it is instead of clearing it.
TEST_F(ServiceHandlerTest, SetConfigMergesAndReappliesTheDiagnosticWindow) {
  EXPECT_EQ(Ask("SET_CONFIG").type, "ACK");
  EXPECT_EQ(log_->Count("[CONFIG] Configuration updated via IPC"), 1u);
  // One hour ahead, so the window is open when the request is handled and the level must drop to
  // debug at once.
  const std::string soon = FormatUtcSeconds(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(Ask("SET_CONFIG",
                json{{"syncIntervalMinutes", 15}, {"tallyHost", nullptr}, {"diagnosticLoggingUntil", soon}})
                .type,
            "ACK");
  EXPECT_EQ(store_->GetSyncIntervalMinutes(), 15);
  EXPECT_EQ(store_->GetTallyHost(), "127.0.0.1");
  EXPECT_EQ(RuntimeLeveler()->CurrentLevel(), static_cast<int>(Level::kDebug));
}

// The channel serves connector users: where code and data go, credentials and per-company state are
// not theirs to set, and a refused request leaves config.json byte for byte as it was.
TEST_F(ServiceHandlerTest, SetConfigRefusesWhatAConnectorUserMayNotChange) {
  Pair();
  const std::string file = store_->DataDir() + "/config.json";
  const std::string before = testing::ReadFileOrEmpty(file);
  // Each entry is refused for a reason of its own: a setting that is not the user's to change, a
  // port given as text, a port above 65535, a host with a space, a time that does not parse. The
  // second pairs a changeable tallyHost with a credential, to show that one bad setting turns the
  // whole request down.
  const json refused[] = {
      {{"apiBaseUrl", "http://127.0.0.1:1/api/v1"}},
      {{"tallyHost", "10.0.0.9"}, {"apiSecret", "mine"}},
      {{"companies", {{"c1", {{"lastVoucherAlterId", 0}}}}}},
      {{"tallyPort", "9001"}},
      {{"tallyPort", 70000}},
      {{"tallyHost", "host name"}},
      {{"diagnosticLoggingUntil", "tomorrow"}},
  };
  for (const json& payload : refused) {
    const ipc::Response answer = Ask("SET_CONFIG", payload);
    EXPECT_EQ(answer.type, "ERROR") << payload.dump();
    EXPECT_TRUE(answer.message.starts_with("setting ")) << answer.message;
  }
  // Compared once after the loop, so a write by any of the refused requests would show here.
  EXPECT_EQ(testing::ReadFileOrEmpty(file), before);
  EXPECT_EQ(log_->Count("[CONFIG] Configuration change refused"), std::size(refused));
  // A port sent as 9001.0 is taken because it is a whole number, while the text "9001" above was
  // refused.
  EXPECT_EQ(
      Ask("SET_CONFIG", json{{"tallyHost", "tally.local"}, {"tallyPort", 9001.0}, {"autoSync", false}}).type,
      "ACK");
  EXPECT_EQ(store_->GetTallyHost(), "tally.local");
  EXPECT_EQ(store_->GetTallyPort(), 9001);
}

TEST_F(ServiceHandlerTest, TallyChecksAndCompanies) {
  EXPECT_EQ(Ask("TEST_TALLY").payload_json, "true");
  const ipc::Response companies = Ask("GET_TALLY_COMPANIES");
  EXPECT_EQ(companies.type, "TALLY_COMPANIES");
  EXPECT_EQ(companies.payload_json, R"([{"name":"Sharma Traders","startDate":"","endDate":""},)"
                                    R"({"name":"Group Consolidated","startDate":"","endDate":""}])");
  // The same handler gives another answer after this, so it follows the stored port and does not
  // keep the one it began with. An unreachable Tally is a plain "false" for TEST_TALLY but an
  // error for the company list.
  store_->SetAll(json{{"tallyPort", 1}});  // Tally not running
  EXPECT_EQ(Ask("TEST_TALLY").payload_json, "false");
  const ipc::Response failed = Ask("GET_TALLY_COMPANIES");
  EXPECT_EQ(failed.type, "ERROR");
  EXPECT_TRUE(failed.message.starts_with("failed to connect to Tally: ")) << failed.message;
  // Request types are matched by exact case.
  EXPECT_EQ(Ask("get_status").message, "Unknown request type: get_status");
}

// A newer release the package manager must install is in the status (left out when there is none).
TEST_F(ServiceHandlerTest, StatusCarriesAReleaseLeftToThePackageManager) {
  // Releases reads the fields at each call, so the test can change them between two GET_STATUS
  // requests to the same handler.
  struct PackageManaged final : UpdateCheck {
    Status CheckAndApply() override { return Ok(); }
    [[nodiscard]] ReleaseStatus Releases() const override { return {version, refused, signed_by}; }
    std::optional<std::string> version;
    std::optional<std::string> refused;
    std::optional<std::string> signed_by;
  };
  auto updates = std::make_shared<PackageManaged>();
  handler_ =
      std::make_unique<ServiceHandler>(*connector_.sync, *connector_.tally, *store_, updates, Logger_());
  EXPECT_FALSE(json::parse(Ask("GET_STATUS").payload_json.value_or("{}")).contains("packageUpdate"));
  updates->version = "1.1.0";
  const json status = json::parse(Ask("GET_STATUS").payload_json.value_or("{}"));
  EXPECT_EQ(status.value("packageUpdate", ""), "1.1.0");
  // Reading the answer back with ReadSyncStatus checks that the writing and the reading side agree
  // on the key.
  EXPECT_EQ(ReadSyncStatus(status).package_update, std::optional<std::string>("1.1.0"));
  EXPECT_FALSE(status.contains("refusedRelease"));
  updates->refused = "1.2.0: the manifest is not signed";
  updates->signed_by = "release-1";
  const SyncStatus read = ReadSyncStatus(json::parse(Ask("GET_STATUS").payload_json.value_or("{}")));
  EXPECT_EQ(read.refused_release, updates->refused);
  EXPECT_EQ(read.release_signed_by, updates->signed_by);
}

TEST_F(ServiceHandlerTest, SyncNowAnswersAtOnceAndAnExtraRunIsSkipped) {
  Pair();
  ASSERT_EQ(connector_.sync->SyncManualNow().last_sync_status, "success");
  // Slows the simulator's answers by 150 ms, so the next run lasts long enough to be caught in
  // progress and asked for again.
  Admin(static_cast<int>(tally_port_), "/admin/faults", json{{"latencyMs", 150}});
  EXPECT_EQ(Ask("SYNC_NOW").type, "ACK");
  // The ACK comes before the run has begun, so the test polls for it, up to 100 × 5 ms, half a
  // second.
  for (int i = 0; i < 100 && !connector_.sync->GetStatus().is_running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const json running = json::parse(Ask("GET_STATUS").payload_json.value_or("{}"));
  EXPECT_EQ(running["isRunning"], true);
  EXPECT_EQ(running["itemsSynced"], 0);
  EXPECT_EQ(Ask("SYNC_NOW").type, "ACK");
  // The extra run is turned away while the first goes on; a handler that goes drops what has not begun.
  for (int i = 0; i < 1000 && log_->Count("Sync already in progress, skipping") == 0; ++i) {
    // Up to 1000 × 5 ms, five seconds, for the second request to be turned away.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  handler_.reset();  // waits for the run in progress
  // Counted again once the handler is gone, when no request of its own is left to log another
  // skip.
  EXPECT_EQ(log_->Count("Sync already in progress, skipping"), 1u);
  EXPECT_EQ(connector_.sync->GetStatus().last_sync_status, "success");
}

}  // namespace
}  // namespace brenvault
