// The connector's service as the system's service manager runs it (Wine's, in CI): registered by the
// test's fixture, started through the service manager, answering on its control channel, stopped the
// way the updater stops it around a file swap, and started again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/channel_auth.h"
#include "ipc/client.h"
#include "net/http_client.h"
#include "platform/data_paths.h"
#include "platform/service_manager.h"
#include "support/capturing_sink.h"
#include "update/apply.h"
#include "update/service_guard.h"

namespace brenvault {
namespace {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  // Wine gives services a program-data folder of their own (C:\users\Public) and other programs
  // C:\ProgramData; on Windows both are one. The key the service wrote last is the one it holds.
  static std::string ServiceKeyPath() {
    namespace fs = std::filesystem;
    std::string newest = ipc::ControlKeyPath(GetDataDir());
    std::error_code error;
    fs::file_time_type newest_time = fs::last_write_time(newest, error);
    if (error) newest_time = fs::file_time_type::min();
    const std::string wine_services = ipc::ControlKeyPath("C:\\users\\Public\\brenvault-connector");
    const fs::file_time_type time = fs::last_write_time(wine_services, error);
    return !error && time > newest_time ? wine_services : newest;
  }

  bool ChannelAnswers() {
    auto status =
        ipc::Client(testing::CapturingLogger(log_), http_, ipc::kControlPort, ServiceKeyPath()).GetStatus();
    last_error_ = status ? "" : status.error().Text();
    return status.ok();
  }

  Status StopLikeTheUpdater() {
    update::ApplyCollaborators collaborators;
    collaborators.http = http_;
    collaborators.connect_service = [] { return platform::ConnectToConnectorService(); };
    update::ApplyOptions options;
    options.stop_poll = std::chrono::milliseconds(200);
    return update::StopService(collaborators, options);
  }

  std::string last_error_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  std::shared_ptr<net::HttpClient> http_ = net::MakeHttpClient();
};

TEST_F(WindowsServiceTest, StartsThroughTheServiceManagerAndStopsAsTheUpdaterStopsIt) {
  auto service = platform::ConnectToConnectorService();
  ASSERT_TRUE(service.ok()) << service.error().Text();
  using platform::ServiceRunState;
  ASSERT_EQ((*service)->RunState().value_or(ServiceRunState::kRunning), ServiceRunState::kStopped)
      << "the fixture registers it stopped";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    const Status started = (*service)->Start();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    EXPECT_EQ((*service)->RunState().value_or(ServiceRunState::kStopped), ServiceRunState::kRunning)
        << "the start returns once the service reported running";
    EXPECT_TRUE(WaitUntil([&] { return ChannelAnswers(); }, std::chrono::seconds(60)))
        << "the service's control channel never answered: " << last_error_;

    const Status stopped = StopLikeTheUpdater();
    ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
    EXPECT_EQ((*service)->RunState().value_or(ServiceRunState::kRunning), ServiceRunState::kStopped);
    EXPECT_FALSE(ChannelAnswers()) << "a stopped service has closed its channel";
  }
  EXPECT_TRUE(StopLikeTheUpdater().ok()) << "stopping a stopped service is not an error";
}

// An updater killed after it stopped the service: the guard it left starts the service once the
// updater's process is gone (a process that is not there has ended), and leaves a running one alone.
TEST_F(WindowsServiceTest, TheUpdatersGuardStartsAServiceLeftStopped) {
  auto service = platform::ConnectToConnectorService();
  ASSERT_TRUE(service.ok()) << service.error().Text();
  ASSERT_TRUE(StopLikeTheUpdater().ok());
  const update::ConnectService connect = [] { return platform::ConnectToConnectorService(); };
  constexpr int64_t kEndedProcess = 0x7ffffff0;
  const Status kept = update::KeepServiceRunningAfter(kEndedProcess, connect, testing::CapturingLogger(log_));
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  using platform::ServiceRunState;
  EXPECT_EQ((*service)->RunState().value_or(ServiceRunState::kStopped), ServiceRunState::kRunning);
  ASSERT_TRUE(update::KeepServiceRunningAfter(kEndedProcess, connect, testing::CapturingLogger(log_)).ok());
  EXPECT_EQ(log_->Count("The updater ended and left the service stopped; starting it"), 1U);
  EXPECT_TRUE(WaitUntil([&] { return ChannelAnswers(); }, std::chrono::seconds(60))) << last_error_;
  EXPECT_TRUE(StopLikeTheUpdater().ok());
}

}  // namespace
}  // namespace brenvault
