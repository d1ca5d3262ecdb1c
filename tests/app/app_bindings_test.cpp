// The desktop app's bindings against the cloud simulator and the real service program, both started
// here on loopback ports, and with the service stopped.
#include "app/app_bindings.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/capturing_sink.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault::app {
namespace {

using nlohmann::json;

// Members are destroyed in reverse order of declaration, so the app goes first, then its log and
// data folder, and the simulator it talks to goes last. The simulator is already running when
// SetUp starts, because the member's constructor launches it.
class AppBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started with port 0, the simulator gets a free port from the system, and the line it prints
    // is the only place the number can be learned. The address below cannot be built before this
    // read.
    cloud_port_ = testing::PortFromListeningLine(cloud_.ReadLine());
    ASSERT_GT(cloud_port_, 0);
    AppOptions options;
    options.store.data_dir = DataDir();
    options.store.api_base_url = "http://127.0.0.1:" + std::to_string(cloud_port_) + "/api/v1";
    app_ = std::make_unique<App>(testing::CapturingLogger(log_), net::MakeHttpClient(), std::move(options));
  }

  std::string DataDir() const { return programdata_.File("brenvault-connector"); }
  json FileJson() const { return json::parse(testing::ReadFileOrEmpty(DataDir() + "/config.json")); }

  // Goes through the same lookup by name that the page's calls use, and turns the JSON text of the
  // answer back into a value. A failed call keeps its error, so tests can compare the text.
  Result<json> Call(std::string_view name, const json& arguments = json::array()) {
    auto answer = CallByName(*app_, name, arguments);
    if (!answer) return answer.error();
    return json::parse(*answer);
  }

  // Pairs through the page's calls, the user's claim played by the simulator's admin side.
  void PairThroughThePage() {
    auto started = Call("InitPairing");
    ASSERT_TRUE(started.ok()) << started.error().Text();
    const std::string token = (*started)["poll_token"];
    auto pending = Call("PollPairingStatus", json::array({token}));
    ASSERT_TRUE(pending.ok()) << pending.error().Text();
    // Polling once before the claim shows that the later CLAIMED comes from the admin request and
    // not from the start of pairing.
    EXPECT_NE((*pending)["status"], "CLAIMED");
    httplib::Client admin("127.0.0.1", cloud_port_);
    auto claimed =
        admin.Post("/admin/claim", json{{"code", (*started)["pairing_code"]}}.dump(), "application/json");
    // The client's result is empty when no response arrived, so it is tested before the status is
    // read through it.
    ASSERT_TRUE(claimed && claimed->status == 200);
    auto polled = Call("PollPairingStatus", json::array({token}));
    ASSERT_TRUE(polled.ok()) << polled.error().Text();
    EXPECT_EQ((*polled)["status"], "CLAIMED");
    EXPECT_TRUE(polled->contains("connector_id")) << polled->dump();
    // The poll that completes the pairing may name the connector, but the credentials must stay on
    // the app's side of the call.
    EXPECT_FALSE(polled->contains("api_key") || polled->contains("api_secret")) << polled->dump();
  }

  testing::BackgroundProcess cloud_{{CLOUD_SIM_BINARY, "--port", "0"}};
  int cloud_port_ = 0;
  testing::TempDir programdata_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::unique_ptr<App> app_;
};

TEST_F(AppBindingsTest, WithTheServiceStoppedTheServiceCallsFailAndTheFileRulesHold) {
  // SyncNow reports failure inside its own result, with triggered false and a text, whereas the
  // operations in the loop below fail as calls.
  const SyncNowResult sync = app_->SyncNow();
  EXPECT_FALSE(sync.triggered);
  EXPECT_TRUE(sync.error.starts_with("HTTP request failed: ")) << sync.error;
  for (const char* operation : {"GetSyncStatus", "TestTallyConnection", "CheckForUpdates"}) {
    auto answer = Call(operation);
    ASSERT_FALSE(answer.ok()) << operation;
    EXPECT_TRUE(answer.error().Text().starts_with("HTTP request failed: ")) << answer.error().Text();
  }
  // By name the same holds: the call itself succeeds and the failure travels in the answer's
  // fields, so a page must look at triggered and not just at whether the call failed.
  auto page_sync = Call("SyncNow");
  ASSERT_TRUE(page_sync.ok());
  EXPECT_EQ((*page_sync)["triggered"], false);
  EXPECT_TRUE((*page_sync)["error"].get<std::string>().starts_with("HTTP request failed: "));

  // Settings are saved here first, and the call still fails: the service did not take them.
  EXPECT_FALSE(app_->SaveConfig(json{{"tallyHost", "10.1.1.1"}, {"tallyPort", 9010}}).ok());
  // Read back from the disk and not from the app, so this proves the write happened although the
  // call returned an error.
  EXPECT_EQ(FileJson()["tallyHost"], "10.1.1.1");
  EXPECT_EQ(FileJson()["tallyPort"], 9010);
  // The diagnostic window changes nothing unless the service took it first.
  EXPECT_FALSE(app_->SaveConfig(json{{"diagnosticLoggingUntil", "2099-01-01T00:00:00Z"}}).ok());
  EXPECT_FALSE(FileJson().contains("diagnosticLoggingUntil"));
  EXPECT_TRUE(Call("GetConfig")->contains("connectorId"));
}

TEST_F(AppBindingsTest, PageCallsWithBadArgumentsGetAnErrorText) {
  struct Case {
    std::string name;
    json arguments;
    std::string error;
  };
  // The cases cover a wrong count, a wrong type, a setting outside the allowed list, arguments
  // that are no list, and names that are no operation. With an empty name the text simply ends
  // after the colon and space.
  const std::vector<Case> cases = {
      {"PollPairingStatus", json::array(), "PollPairingStatus takes 1 argument(s), got 0"},
      {"PollPairingStatus", json::array({5}), "PollPairingStatus takes one text argument"},
      {"SaveConfig", json::array({"tallyHost"}), "SaveConfig takes one object of settings"},
      {"SaveConfig", json::array({json{{"apiBaseUrl", "http://evil.test/api/v1"}}}),
       "setting \"apiBaseUrl\" cannot be changed here (allowed: tallyHost, tallyPort, autoSync, "
       "syncIntervalMinutes, diagnosticLoggingUntil)"},
      {"GetConfig", json::array({1, 2}), "GetConfig takes 0 argument(s), got 2"},
      {"GetConfig", json::object(), "arguments must be a list"},
      {"startup", json::array(), "unknown operation: startup"},
      {"", json::array(), "unknown operation: "},
  };
  for (const Case& c : cases) {
    auto answer = CallByName(*app_, c.name, c.arguments);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().Text(), c.error);
  }
}

TEST_F(AppBindingsTest, PairingSettingsAndSyncWithTheRealService) {
  PairThroughThePage();
  // A failed call becomes a JSON null here, which is not equal to true, so the check fails
  // normally without touching a missing value.
  EXPECT_EQ(Call("IsPaired").value_or(json()), true);
  const json config = Call("GetConfig").value_or(json());
  EXPECT_TRUE(config["connectorId"].get<std::string>().starts_with("con_")) << config.dump();
  for (const char* secret : {"apiKey", "apiSecret", "authToken", "s3SecretKey"}) {
    EXPECT_FALSE(config.contains(secret)) << secret << " reached the page";
  }
  EXPECT_TRUE(FileJson()["apiSecret"].is_string()) << "the credentials are in the file, protected";

  // Tally is nowhere to be found: syncs are triggered and then fail there. The service is not
  // running yet, so this is saved here only (and the call reports that).
  (void)app_->SaveConfig(json{{"tallyHost", "127.0.0.1"}, {"tallyPort", 1}, {"autoSync", false}});
  // PROGRAMDATA is the parent of the folder the app was given, so both programs work on the same
  // config.json. The pairing and the settings are already in it when the service starts.
  testing::BackgroundProcess service({BRENVAULT_SERVICE_BINARY}, {{"PROGRAMDATA", programdata_.path()}});
  bool answering = false;
  // Up to 200 tries with 50 ms between them give the service about ten seconds to open its control
  // channel, and the loop ends on the first answer.
  for (int i = 0; i < 200 && !answering; ++i) {
    answering = app_->GetSyncStatus().ok();
    if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answering) << "the service never answered on its control channel";

  // With the service up, the same kind of save must now succeed. The port moves from 1 to 2, so
  // the value left from before the start cannot satisfy the next check.
  ASSERT_TRUE(app_->SaveConfig(json{{"tallyPort", 2}}).ok());
  EXPECT_EQ(app_->Control().GetConfig().value_or(ConnectorConfig{}).tally_port, 2) << "the service took it";
  EXPECT_EQ(Call("TestTallyConnection").value_or(json()), false);

  const SyncNowResult sync = app_->SyncNow();
  EXPECT_TRUE(sync.triggered) << sync.error;
  // The service saves the run's outcome; the app's next GetConfig sees it without a restart.
  std::string status;
  // A triggered sync has only been accepted, and its outcome comes later. The loop sleeps before
  // each read and gives up after 200 rounds, about ten seconds, leaving the last status seen for
  // the check below.
  for (int i = 0; i < 200 && status != "error"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Call("GetConfig").value_or(json())["lastSyncStatus"].get<std::string>();
  }
  EXPECT_EQ(status, "error");
  auto page_status = Call("GetSyncStatus");
  ASSERT_TRUE(page_status.ok()) << page_status.error().Text();
  EXPECT_EQ((*page_status)["isRunning"], false);
  EXPECT_FALSE(page_status->contains("progress"));

  ASSERT_TRUE(Call("Unpair").ok());
  EXPECT_EQ(Call("IsPaired").value_or(json()), false);
  // This holds for a stored null and for an absent key alike, because indexing a non-const JSON
  // object with an unknown key yields null.
  EXPECT_TRUE(FileJson()["apiSecret"].is_null());
  EXPECT_EQ(log_->Count("Connector unpaired"), 1u);
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace brenvault::app
