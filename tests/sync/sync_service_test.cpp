// The sync service against both simulators, in this process, over real loopback sockets.
#include "sync/sync_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/pairing.h"
#include "cloud_server.h"
#include "sim_server.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace brenvault::sync {
namespace {

using nlohmann::json;

struct NoLauncher final : AppLauncher {
  Status LaunchApp(const Logger&) override { return Ok(); }
};

class SyncServiceTest : public ::testing::Test {
 protected:
  void Start(int companies) {
    tallysim::GeneratorOptions generated;
    generated.companies = companies;
    generated.vouchers = 120;
    tally_sim_ = std::make_unique<tallysim::TallySimServer>(tallysim::GenerateWorld(generated));
    tally_port_ = tally_sim_->Start("127.0.0.1", 0).value_or(0);
    cloudsim::CloudOptions cloud_options;
    cloud_options.auto_claim = true;
    cloud_options.import_step = std::chrono::milliseconds(10);
    cloud_sim_ = std::make_unique<cloudsim::CloudSimServer>(cloud_options);
    cloud_port_ = cloud_sim_->Start("127.0.0.1", 0).value_or(0);

    store_ = std::make_unique<Store>(Logger_(), StoreOptions{data_.path(), platform::DataProtectorForMachine("m"),
                                                             "http://127.0.0.1:" + std::to_string(cloud_port_) + "/api/v1",
                                                             nullptr});
    store_->SetAll(json{{"tallyPort", tally_port_}});
    tally::ClientSettings settings;
    settings.address = [this] { return tally::TallyAddress{"127.0.0.1", tally_port_}; };
    tally_ = std::make_unique<tally::Client>(settings, Logger_());
    company_client_ = std::make_unique<api::Client>(*store_, Logger_(), launcher_);
    companies_ = std::make_unique<api::CompanyService>(*company_client_, *store_, Logger_());
    exporter_ = std::make_unique<BulkExporter>(Logger_(), nullptr, data_.path());
    SyncOptions options;
    options.poll = PollSettings{std::chrono::milliseconds(20), 200};
    service_ = std::make_unique<Service>(*tally_, companies_.get(), *store_, exporter_.get(), Logger_(), launcher_, options);
  }

  void Pair() {
    api::PairingService pairing(*company_client_, *store_, Logger_());
    auto started = pairing.InitConnector();
    ASSERT_TRUE(started.ok());
    ASSERT_EQ(pairing.PollForClaimOnce(started->poll_token).value_or({}).status, "CLAIMED");
  }

  json Admin(int port, const std::string& path, const json& body = nullptr) {
    httplib::Client client("127.0.0.1", port);
    auto response = body.is_null() ? client.Get(path) : client.Post(path, body.dump(), "application/json");
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  Logger Logger_() { return testing::CapturingLogger(log_); }

  testing::TempDir data_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<NoLauncher> launcher_ = std::make_shared<NoLauncher>();
  std::unique_ptr<tallysim::TallySimServer> tally_sim_;
  std::unique_ptr<cloudsim::CloudSimServer> cloud_sim_;
  int64_t tally_port_ = 0;
  int cloud_port_ = 0;
  std::unique_ptr<Store> store_;
  std::unique_ptr<tally::Client> tally_;
  std::unique_ptr<api::Client> company_client_;
  std::unique_ptr<api::CompanyService> companies_;
  std::unique_ptr<BulkExporter> exporter_;
  std::unique_ptr<Service> service_;
};

TEST_F(SyncServiceTest, NotPairedEndsTheRunBeforeTallyIsAsked) {
  Start(1);
  const SyncStatus status = service_->SyncManualNow();
  EXPECT_EQ(status.last_sync_status, "error");
  EXPECT_EQ(status.last_error, "connector not paired. Please pair from mobile app");
  EXPECT_FALSE(status.last_sync_at.has_value());
  EXPECT_TRUE(Admin(static_cast<int>(tally_port_), "/admin/requests").empty());
  EXPECT_EQ(store_->GetLastSyncStatus(), "error");
}

TEST_F(SyncServiceTest, OnlyAggregateCompaniesIsASuccessWithNothingSent) {
  Start(0);
  Pair();
  const SyncStatus status = service_->SyncManualNow();
  EXPECT_EQ(status.last_sync_status, "success");
  EXPECT_EQ(status.items_synced, 0);
  EXPECT_TRUE(status.last_sync_at.has_value());
  EXPECT_EQ(log_->Count("[SYNC] Skipping aggregate Tally company"), 1u);
  JsonWriter writer;
  WriteJson(writer, status);
  EXPECT_TRUE(writer.text().starts_with(R"({"isRunning":false,"lastSyncAt":")")) << writer.text();
  EXPECT_TRUE(writer.text().ends_with(R"(","lastSyncStatus":"success","lastError":null,"itemsSynced":0})")) << writer.text();
}

TEST_F(SyncServiceTest, OnlyOneRunAtATime) {
  Start(1);
  Pair();
  ASSERT_EQ(service_->SyncManualNow().last_sync_status, "success");  // the long first run, without latency
  Admin(static_cast<int>(tally_port_), "/admin/faults", json{{"latencyMs", 150}});
  std::thread first([&] { service_->SyncManualNow(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const SyncStatus skipped = service_->SyncAutoNow();
  EXPECT_TRUE(skipped.is_running);
  EXPECT_EQ(skipped.items_synced, 0);
  first.join();
  EXPECT_EQ(log_->Count("Sync already in progress, skipping"), 1u);
  EXPECT_FALSE(service_->GetStatus().is_running);
}

TEST_F(SyncServiceTest, ARejectedUploadKeepsTheChecksumAndIsSentAgain) {
  Start(1);
  Pair();
  ASSERT_EQ(service_->SyncManualNow().last_sync_status, "success");
  const json world = Admin(static_cast<int>(tally_port_), "/admin/world");
  Admin(static_cast<int>(tally_port_), "/admin/change",
        json{{"op", "set-stock"}, {"company", world["companies"][0]["name"]}, {"item", world["companies"][0]["stock_items"][0]["name"]},
             {"value", 9.5}});
  Admin(cloud_port_, "/admin/faults", json{{"http5xx", 1}});
  const SyncStatus failed = service_->SyncManualNow();
  EXPECT_EQ(failed.last_sync_status, "error");
  EXPECT_EQ(failed.last_error, "all companies failed to sync (1 failures)");
  EXPECT_EQ(log_->Count("[CHECKSUM] Keeping old checksum due to upload failure"), 1u);
  const SyncStatus retried = service_->SyncManualNow();
  EXPECT_EQ(retried.last_sync_status, "success");
  EXPECT_GE(retried.items_synced, 1);
}

TEST_F(SyncServiceTest, UnauthorizedMidRunClearsCredentialsAndTheNextRunStopsEarly) {
  Start(2);
  Pair();
  ASSERT_EQ(service_->SyncManualNow().last_sync_status, "success");
  const json world = Admin(static_cast<int>(tally_port_), "/admin/world");
  for (int c = 0; c < 2; ++c) {
    Admin(static_cast<int>(tally_port_), "/admin/change",
          json{{"op", "set-stock"}, {"company", world["companies"][c]["name"]},
               {"item", world["companies"][c]["stock_items"][0]["name"]}, {"value", 3.25}});
  }
  Admin(cloud_port_, "/admin/revoke", json::object());
  const SyncStatus failed = service_->SyncManualNow();
  EXPECT_EQ(failed.last_error, "all companies failed to sync (2 failures)");
  EXPECT_FALSE(store_->IsPaired());
  EXPECT_EQ(log_->Count("connector unpaired: API returned 401 Unauthorized"), 2u);  // upload, then the company
  EXPECT_EQ(log_->Count("\"msg\":\"[SYNC] Company sync failed\""), 2u);
  EXPECT_EQ(service_->SyncManualNow().last_error, "connector not paired. Please pair from mobile app");
}

}  // namespace
}  // namespace brenvault::sync
