// Both simulators in this process, a store, a paired connector and the sync service over them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "api/pairing.h"
#include "cloud_server.h"
#include "launcher/launcher.h"
#include "service/connector.h"
#include "sim_server.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"
#include "sync/sync_service.h"

namespace brenvault::testing {

using nlohmann::json;
using namespace brenvault::sync;

// Reports success and starts no program, so code that asks for a launch carries on as if it had
// worked.
struct NoLauncher final : AppLauncher {
  Status LaunchApp(const Logger&) override { return Ok(); }
};

// Start has to run before Pair, which uses the connector and store that Start builds. Anything
// that shapes the connector, such as scheduler_ or tally_timeout_, must be set before Start,
// because it is copied into the options there.
class SimulatedBooksTest : public ::testing::Test {
 protected:
  // The order matters: both simulators are given port 0 and so take whatever port is free, and the
  // ports they report go into the store's cloud address and Tally settings, over which the
  // connector is built last. A simulator that fails to start leaves its port at 0.
  void Start(int companies, std::set<std::string> quirks = {}) {
    tallysim::GeneratorOptions generated;
    generated.companies = companies;
    generated.vouchers = 120;
    generated.quirks = std::move(quirks);
    tally_sim_ = std::make_unique<tallysim::TallySimServer>(tallysim::GenerateWorld(generated));
    tally_port_ = tally_sim_->Start("127.0.0.1", 0).value_or(0);
    cloudsim::CloudOptions cloud_options;
    cloud_options.auto_claim = true;
    cloud_options.import_step = std::chrono::milliseconds(10);
    cloud_sim_ = std::make_unique<cloudsim::CloudSimServer>(cloud_options);
    cloud_port_ = cloud_sim_->Start("127.0.0.1", 0).value_or(0);

    store_ = std::make_unique<Store>(
        Logger_(), StoreOptions{data_.path(),
                                platform::DataProtectorForMachine("m"),
                                "http://127.0.0.1:" + std::to_string(cloud_port_) + "/api/v1",
                                nullptr,
                                {},
                                false});
    store_->SetAll(json{{"tallyHost", "127.0.0.1"}, {"tallyPort", tally_port_}});
    ConnectorOptions options(Logger_(), Logger_(), launcher_);
    options.http = http_;
    options.scheduler = scheduler_;
    // Short waits: on a manual time source each one moves its time, while the cloud imports in real time.
    options.sync.poll = PollSettings{std::chrono::milliseconds(1), 5000};
    options.export_folder = data_.path();
    options.control_port = 0;
    options.tally_timeout = tally_timeout_;
    connector_ = BuildConnector(*store_, options);
  }

  void Pair() {
    api::PairingService pairing(*connector_.cloud, *store_, Logger_());
    auto started = pairing.InitConnector();
    ASSERT_TRUE(started.ok());
    // A single poll is enough because the simulated cloud was started with auto_claim.
    ASSERT_EQ(pairing.PollForClaimOnce(started->poll_token).value_or({}).status, "CLAIMED");
  }

  // A null body sends a GET, anything else a POST, so a POST without content needs json::object().
  // No answer gives a null value, and text that is not JSON gives a discarded value instead of an
  // exception.
  json Admin(int port, const std::string& path, const json& body = nullptr) {
    httplib::Client client("127.0.0.1", port);
    auto response = body.is_null() ? client.Get(path) : client.Post(path, body.dump(), "application/json");
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  Logger Logger_() { return testing::CapturingLogger(log_); }

  TempDir data_;
  std::shared_ptr<CapturingSink> log_ = std::make_shared<CapturingSink>();
  std::shared_ptr<NoLauncher> launcher_ = std::make_shared<NoLauncher>();
  std::shared_ptr<net::HttpClient> http_ = net::MakeHttpClient();
  // A test that drives the timers or the time of day itself sets a ManualScheduler before Start.
  std::shared_ptr<Scheduler> scheduler_ = SystemScheduler();
  std::chrono::milliseconds tally_timeout_{30000};  // a test of a Tally that hangs sets it short
  std::unique_ptr<tallysim::TallySimServer> tally_sim_;
  std::unique_ptr<cloudsim::CloudSimServer> cloud_sim_;
  int64_t tally_port_ = 0;
  int cloud_port_ = 0;
  std::unique_ptr<Store> store_;
  // Declared after the store and simulators it was built over, so it is destroyed before them.
  Connector connector_;
};

}  // namespace brenvault::testing
