/*
 * Drives the service with fakes that count their calls, over a real store in a temporary
 * directory. Time comes from a scheduler moved by hand, so the hour-long intervals pass at once
 * and each step lands on a known check. A second store on the same directory changes the pairing,
 * which the service therefore has to pick up from the file and not from its own memory. The tests
 * then compare the counters, the captured log lines and the reported states with what each
 * sequence of checks, requests and stops should leave behind.
 */
#include "service/brenvault_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using namespace std::chrono;
using platform::ServiceState;

// The counters are atomic because the service runs loops of its own, which may call a fake while
// the test's thread reads it.
struct FakeSync final : AutoSyncControl {
  void StartAutoSync() override { ++starts; }
  void StopAutoSync() override { ++stops; }
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
};

struct FakeLauncher final : AppLauncher {
  Status LaunchApp(const Logger&) override {
    ++launches;
    return Ok();
  }
  std::atomic<int> launches = 0;
};

struct FakeServer final : ControlServer {
  Status Start() override {
    // Counted before the failure is returned, so a refused start still shows as an attempt.
    ++starts;
    return fail ? Status(Error("address in use")) : Ok();
  }
  void Stop() override { ++stops; }
  bool fail = false;
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
};

struct FakeUpdateCheck final : UpdateCheck {
  Status CheckAndApply() override {
    ++checks;
    return Ok();
  }
  std::atomic<int> checks = 0;
};

// The vector has no lock: tests read it only after Execute has returned.
struct RecordingReporter final : platform::ServiceStatusReporter {
  void Report(const platform::ServiceStatus& status) override { states.push_back(status.state); }
  std::vector<ServiceState> states;
};

class BrenvaultServiceTest : public ::testing::Test {
 protected:
  // Declared before the stores, so it is destroyed after them and their directory lasts as long as
  // they do.
  testing::TempDir dir_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  // Uses log_ and dir_, so it has to be declared after both. The directory and the data protector
  // match app_store_'s, or neither store could read what the other saved.
  Store store_{testing::CapturingLogger(log_),
               StoreOptions{dir_.path(), platform::DataProtectorForMachine("m"), "", nullptr, {}, false}};
  // A second store stands for the desktop app, which writes the same file.
  Store app_store_{testing::CapturingLogger(std::make_shared<testing::CapturingSink>()),
                   StoreOptions{dir_.path(), platform::DataProtectorForMachine("m"), "", nullptr, {}, false}};

  std::shared_ptr<ManualScheduler> time_ = std::make_shared<ManualScheduler>();
  std::shared_ptr<FakeUpdateCheck> updates_ = std::make_shared<FakeUpdateCheck>();

  // Tests that call RunPairingCheck themselves keep the default interval; those that step time_
  // pass 30 seconds, so that their steps fall on or between checks.
  std::unique_ptr<BrenvaultService> MakeService(milliseconds pairing_interval = hours(1)) {
    ServiceTiming timing;
    timing.pairing_check_interval = pairing_interval;
    timing.scheduler = time_;
    return std::make_unique<BrenvaultService>(testing::CapturingLogger(log_), store_,
                                              ServiceParts{sync_, server_, launcher_, updates_}, timing);
  }
};

// The host's timers: the pairing check at start and every 30 seconds, the update check at start and
// every six hours, the log sweep every hour; none runs after Stop.
TEST_F(BrenvaultServiceTest, TheTimersRunOnTheirIntervalsUntilStop) {
  auto service = MakeService(seconds(30));
  std::filesystem::create_directories(store_.LogsDir());
  // The file is written just now, so only the date in its name can make it old.
  const std::string old_log = store_.LogsDir() + "/service-2020-01-01.log";
  std::ofstream(old_log) << "old\n";
  ASSERT_TRUE(service->Start().ok());

  // Advancing by zero runs what is already due without moving the clock.
  time_->AdvanceBy(milliseconds(0));
  EXPECT_EQ(launcher_->launches, 1);  // unpaired: the first check brings the app up
  EXPECT_EQ(updates_->checks, 1);
  app_store_.SetConnectorCredentials("conn", "key", "secret");
  // Still one second short of the next check, so the pairing in the file has not been noticed yet.
  time_->AdvanceBy(seconds(29));
  EXPECT_EQ(sync_->starts, 0);
  time_->AdvanceBy(seconds(1));
  EXPECT_EQ(sync_->starts, 1);  // the check that saw the pairing
  EXPECT_TRUE(std::filesystem::exists(old_log));
  // 30 s + 59 min 30 s makes exactly one hour since the start, when the first sweep is due.
  time_->AdvanceBy(minutes(59) + seconds(30));
  EXPECT_FALSE(std::filesystem::exists(old_log)) << "the hourly sweep removes a log past its retention";
  EXPECT_EQ(updates_->checks, 1);
  // One hour and five more reach the six-hour mark of the second update check.
  time_->AdvanceBy(hours(5));
  EXPECT_EQ(updates_->checks, 2);

  service->Stop();
  // No timer is left in the scheduler, so Stop removes them and does not merely make them do
  // nothing.
  EXPECT_EQ(time_->Pending(), 0u);
  // With the pairing gone, a check that still ran would stop auto-sync again or launch the app,
  // and the counts below would rise.
  app_store_.SetAPISecret(std::nullopt);
  time_->AdvanceBy(hours(24));
  EXPECT_EQ(updates_->checks, 2);
  EXPECT_EQ(sync_->stops, 1);  // Stop's own, not a check's
  EXPECT_EQ(launcher_->launches, 1);
}

// Checks every 30 seconds launch the app every other time: in ten minutes, at 0, 60, ..., 600 s.
TEST_F(BrenvaultServiceTest, UnpairedLaunchesTheAppAtMostOncePerMinute) {
  auto service = MakeService(seconds(30));
  ASSERT_TRUE(service->Start().ok());
  time_->AdvanceBy(seconds(0));
  EXPECT_EQ(launcher_->launches, 1);
  time_->AdvanceBy(seconds(30));
  EXPECT_EQ(launcher_->launches, 1);
  time_->AdvanceBy(seconds(30));
  EXPECT_EQ(launcher_->launches, 2);
  // From 60 s to 600 s the app comes up nine more times, at 120, 180 and so on: 2 + 9 = 11.
  time_->AdvanceBy(minutes(9));
  EXPECT_EQ(launcher_->launches, 11);
  EXPECT_EQ(sync_->starts, 0);
  service->Stop();
}

// The first check finds no pairing and launches the app. Of the two checks after pairing only the
// first sees a change, so auto-sync starts once.
TEST_F(BrenvaultServiceTest, PairingByAnotherProgramStartsAutoSyncOnceAndUnpairingStopsIt) {
  auto service = MakeService();
  service->RunPairingCheck();
  app_store_.SetConnectorCredentials("conn", "key", "secret");
  service->RunPairingCheck();
  service->RunPairingCheck();
  EXPECT_EQ(sync_->starts, 1);
  EXPECT_EQ(log_->Count("[AUTH] Now paired, starting auto-sync"), 1u);

  app_store_.SetAPISecret(std::nullopt);
  service->RunPairingCheck();
  EXPECT_EQ(sync_->stops, 1);
  EXPECT_EQ(log_->Count(R"("level":"WARN","msg":"[AUTH] Authentication lost, stopping auto-sync")"), 1u);
  EXPECT_EQ(launcher_->launches, 2);  // pairing reset the launch spacing
}

// A pairing check that comes after Stop must not start auto-sync again behind the stopped service.
TEST_F(BrenvaultServiceTest, NoPairingCheckActsAfterStop) {
  auto service = MakeService();
  app_store_.SetConnectorCredentials("conn", "key", "secret");
  service->Stop();
  service->RunPairingCheck();
  EXPECT_EQ(sync_->starts, 0);
  // Covers the other reaction too: unpaired, a check on a service not stopped would launch the
  // app.
  app_store_.SetAPISecret(std::nullopt);
  service->RunPairingCheck();
  EXPECT_EQ(launcher_->launches, 0);
}

// This state lies between the two reactions: the app is launched only for a missing pairing, and
// auto-sync starts only when the setting allows it.
TEST_F(BrenvaultServiceTest, PairedWithAutoSyncOffNeitherSyncsNorLaunches) {
  app_store_.SetConnectorCredentials("conn", "key", "secret");
  app_store_.SetAll(nlohmann::json{{"autoSync", false}});
  auto service = MakeService();
  service->RunPairingCheck();
  EXPECT_EQ(sync_->starts, 0);
  EXPECT_EQ(launcher_->launches, 0);
}

TEST_F(BrenvaultServiceTest, ExecuteAnswersInterrogateAndStopsOnceOnStop) {
  auto service = MakeService();
  platform::ServiceControlQueue requests;
  RecordingReporter reporter;
  // Everything is queued before Execute, so it works through the requests on this thread and
  // returns at the stop. 4 is the interrogate control, answered with the status it carries, hence
  // the second kRunning below; 200 is only logged; 1 is the stop.
  requests.Push({4, {ServiceState::kRunning, true, 0}});
  requests.Push({200, {}});
  requests.Push({1, {}});
  EXPECT_EQ(service->Execute(requests, reporter), 0);
  // Execute has already stopped the service; this second call must not add to the counts of one
  // below.
  service->Stop();
  service.reset();  // joins the loops

  EXPECT_EQ(reporter.states, (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                                        ServiceState::kRunning, ServiceState::kStopPending}));
  EXPECT_EQ(log_->Count("[SCM] Unexpected control request\",\"cmd\":200"), 1u);
  EXPECT_EQ(log_->Count("[SHUTDOWN] Stopping service..."), 1u);
  EXPECT_EQ(server_->starts, 1);
  EXPECT_EQ(server_->stops, 1);
  EXPECT_EQ(sync_->stops, 1);
  // The first pairing check runs at once, unless the stop came first: no check acts after a stop.
  EXPECT_LE(launcher_->launches, 1);
}

TEST_F(BrenvaultServiceTest, AControlServerThatCannotStartFailsStartWithContext) {
  server_->fail = true;
  auto service = MakeService();
  platform::ServiceControlQueue requests;
  RecordingReporter reporter;
  // The queue is empty, so Execute has to return because of the failed start and not wait for a
  // request.
  EXPECT_EQ(service->Execute(requests, reporter), 1);
  EXPECT_EQ(log_->Count("failed to start IPC server: address in use"), 1u);
  EXPECT_EQ(reporter.states, (std::vector<ServiceState>{ServiceState::kStartPending}));
}

}  // namespace
}  // namespace brenvault
