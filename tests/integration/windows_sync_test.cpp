// The Windows build, run under Wine, syncs the same books as the Linux build and the cloud ends up
// holding exactly the same: records, imported rows and the profit-and-loss report, company by company.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base64.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

const std::string kWindowsBuild = BRENVAULT_WINDOWS_BUILD_DIR;
const std::string kService = BRENVAULT_SERVICE_BINARY;
const std::string kCli = BRENVAULT_CLI_BINARY;
const std::string kTallySim = TALLY_SIM_BINARY;
const std::string kCloudSim = CLOUD_SIM_BINARY;
constexpr char kWine[] = "/usr/bin/wine";
constexpr char kWineServer[] = "/usr/bin/wineserver";
constexpr char kCompleted[] = "=== Multi-company sync completed ===";

json Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  auto response = client.Get(path);
  return response ? json::parse(response->body, nullptr, false) : json();
}

std::string ServiceLog(const std::filesystem::path& logs) {
  std::string all;
  if (!std::filesystem::exists(logs)) return all;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("service-"))
      all += testing::ReadFileOrEmpty(entry.path().string());
  }
  return all;
}

bool WaitForLog(const std::filesystem::path& logs, seconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (ServiceLog(logs).find(kCompleted) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

// What a cloud holds, company by company (named, since the two clouds give their own identifiers).
json Holdings(int port) {
  json holdings = json::object();
  const json state = Get(port, "/admin/state");
  for (const json& company : state["companies"]) {
    const std::string id = company["id"];
    json held{{"records", json::object()}, {"tables", json::object()}};
    for (const auto& [category, count] : company["records"].items()) {
      held["records"][category] = Get(port, "/admin/companies/" + id + "/records/" + category);
    }
    for (const auto& [type, count] : company["tableRows"].items()) {
      held["tables"][type] = Get(port, "/admin/companies/" + id + "/tables/" + type);
    }
    held["profitAndLoss"] = Get(port, "/admin/companies/" + id + "/profit-and-loss");
    holdings[company["name"].get<std::string>()] = held;
  }
  return holdings;
}

class WindowsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(WindowsProgram("apps/brenvault-service.exe"))) {
      GTEST_SKIP() << "no Windows build in " << kWindowsBuild << " (scripts/build windows)";
    }
    tally_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kTallySim, "--port", "0", "--companies", "2", "--vouchers", "1200",
                                 "--years", "2", "--quirks", "safe"});
    tally_port_ = testing::PortFromListeningLine(tally_->ReadLine());
    ASSERT_GT(tally_port_, 0);
  }

  static std::string WindowsProgram(const std::string& relative) { return kWindowsBuild + "/" + relative; }

  // A cloud of its own, and a connector paired to it and pointed at the shared books.
  int StartCloud(std::unique_ptr<testing::BackgroundProcess>& cloud) {
    cloud = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kCloudSim, "--port", "0", "--auto-claim"});
    return testing::PortFromListeningLine(cloud->ReadLine());
  }

  // Runs a program to its end with its output in a file: Wine leaves helper processes behind that would
  // hold a pipe open long after the program ended.
  testing::ProcessResult RunToFile(std::vector<std::string> args,
                                   const std::map<std::string, std::string>& env) {
    const std::string output = work_.File("output.txt");
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1 </dev/null", output});
    testing::ProcessResult result = testing::RunProcess(args, env);
    result.out = testing::ReadFileOrEmpty(output);
    return result;
  }

  void Configure(const std::vector<std::string>& cli, const std::map<std::string, std::string>& env,
                 int cloud_port) {
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), cli.begin(), cli.end());
      const auto result = RunToFile(args, env);
      EXPECT_EQ(result.exit_code, 0) << result.out;
    };
    run({"config", "set", "apiBaseUrl", "\"http://127.0.0.1:" + std::to_string(cloud_port) + "/api/v1\""});
    run({"config", "set", "tallyPort", std::to_string(tally_port_)});
    run({"pair"});
  }

  std::unique_ptr<testing::BackgroundProcess> tally_;
  int tally_port_ = 0;
  testing::TempDir work_;
};

TEST_F(WindowsSyncTest, TheCloudHoldsWhatTheLinuxBuildSends) {
  std::unique_ptr<testing::BackgroundProcess> linux_cloud;
  const int linux_port = StartCloud(linux_cloud);
  ASSERT_GT(linux_port, 0);
  const std::map<std::string, std::string> linux_env{{"PROGRAMDATA", work_.File("linux")}};
  Configure({kCli}, linux_env, linux_port);
  {
    testing::BackgroundProcess service({kService}, linux_env);
    ASSERT_TRUE(WaitForLog(work_.File("linux") + "/brenvault-connector/logs", seconds(90)));
  }

  std::unique_ptr<testing::BackgroundProcess> windows_cloud;
  const int windows_port = StartCloud(windows_cloud);
  ASSERT_GT(windows_port, 0);
  // A Wine prefix of the test's own; its server persistent and detached from our pipes, so the
  // programs' output ends when they do.
  const std::map<std::string, std::string> wine_env{{"WINEPREFIX", work_.File("wine-prefix")},
                                                    {"WINEDEBUG", "-all"}};
  ASSERT_EQ(
      RunToFile({"/bin/sh", "-c", "mkdir -p \"$WINEPREFIX\" && wineserver -p && wine wineboot -i"}, wine_env)
          .exit_code,
      0);
  // Installed as the installer lays them out: the programs in one folder, which also holds the
  // administrators' settings ("settings.json") the CLI writes and the service reads.
  const std::string install = work_.File("install");
  std::filesystem::create_directories(install);
  for (const char* program : {"apps/brenvault-service.exe", "tools/cli/brenvault-cli.exe"}) {
    std::filesystem::copy_file(WindowsProgram(program),
                               install + "/" + std::filesystem::path(program).filename().string());
  }
  Configure({kWine, install + "/brenvault-cli.exe"}, wine_env, windows_port);
  EXPECT_TRUE(std::filesystem::exists(install + "/settings.json"))
      << "the cloud's address where administrators keep it";
  {
    testing::BackgroundProcess service({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/null 2>&1 </dev/null",
                                        kWine, install + "/brenvault-service.exe"},
                                       wine_env);
    const bool finished =
        WaitForLog(work_.File("wine-prefix") + "/drive_c/ProgramData/brenvault-connector/logs", seconds(180));
    EXPECT_TRUE(finished) << "the Windows service did not finish its first sync";
  }
  RunToFile({kWineServer, "-k"}, wine_env);

  const json linux_holdings = Holdings(linux_port);
  const json windows_holdings = Holdings(windows_port);
  ASSERT_EQ(linux_holdings.size(), 2u) << Get(linux_port, "/admin/state").dump();
  EXPECT_EQ(windows_holdings, linux_holdings);
  EXPECT_FALSE(linux_holdings.begin()->at("tables").empty());
}

// The Windows updater installs a release end to end through Wine's service manager, and only when the
// signature holds: the same release unsigned is refused before anything is fetched. The release's
// service is this build's own program (so it runs), published by the Linux cloud simulator and signed
// with the checkout's test key.
TEST_F(WindowsSyncTest, TheWindowsUpdaterInstallsOnlyASignedRelease) {
  std::unique_ptr<testing::BackgroundProcess> cloud;
  const int port = StartCloud(cloud);
  ASSERT_GT(port, 0);
  const std::map<std::string, std::string> wine_env{{"WINEPREFIX", work_.File("wine-prefix")},
                                                    {"WINEDEBUG", "-all"}};
  ASSERT_EQ(RunToFile({"/bin/sh", "-c",
                       "mkdir -p \"$WINEPREFIX\" && wine wineboot -i && wineserver -w && wineserver -p && "
                       "wine wineboot"},
                      wine_env)
                .exit_code,
            0);
  const std::string install = work_.File("install");
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(WindowsProgram("apps/updater.exe"), install + "/updater.exe");
  std::filesystem::copy_file(WindowsProgram("apps/brenvault-service.exe"),
                             install + "/brenvault-service.exe");
  const std::string service_program = testing::ReadFileOrEmpty(install + "/brenvault-service.exe");
  testing::WriteFile(install + "/brenvault-app.exe", "old app");
  testing::WriteFile(install + "/updater.json",
                     json{{"current_version", "1.0.4"},
                          {"channel", "stable"},
                          {"update_base_url", "http://127.0.0.1:" + std::to_string(port) + "/api/v1"}}
                         .dump());
  std::string windows_path = "Z:" + install + "/brenvault-service.exe";
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  // The prefix is booted twice, as the Windows tests' own is: right after the first boot Wine's service
  // manager may not take a registration (sc says nothing and exits 0), so it is also tried again.
  bool registered = false;
  for (int attempt = 0; attempt < 10 && !registered; ++attempt) {
    RunToFile({kWine, "sc", "create", "BrenvaultSyncService", "binPath=", windows_path, "start=", "demand"},
              wine_env);
    registered = RunToFile({kWine, "sc", "query", "BrenvaultSyncService"}, wine_env).exit_code == 0;
    if (!registered) std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_TRUE(registered) << "Wine's service manager did not register the service";
  const auto updater_log = [&] {
    std::string all;
    const std::filesystem::path logs =
        work_.File("wine-prefix") + "/drive_c/ProgramData/brenvault-connector/logs";
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().filename().string().starts_with("updater-"))
        all += testing::ReadFileOrEmpty(entry.path());
    }
    return all;
  };
  const auto publish = [&](const std::string& version, bool signed_release) {
    json release{{"version", version},
                 {"components",
                  {{"service", {{"content_base64", Base64Encode(service_program)}}},
                   {"app", {{"content", "new app"}}}}}};
    if (!signed_release) release["unsigned"] = true;
    httplib::Client client("127.0.0.1", port);
    auto published = client.Post("/admin/releases", release.dump(), "application/json");
    EXPECT_TRUE(published && published->status == 200);
    testing::WriteFile(install + "/pending-update.json",
                       json{{"manifest", json::parse(published ? published->body : "{}", nullptr, false)},
                            {"current_version", "1.0.4"}}
                           .dump());
  };

  publish("1.1.0", false);
  EXPECT_NE(RunToFile({kWine, install + "/updater.exe", "--apply"}, wine_env).exit_code, 0);
  std::string log = updater_log();
  EXPECT_NE(log.find("refused the release 1.1.0: the manifest is not signed"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("msg":"Downloading component")"), std::string::npos) << log;
  EXPECT_EQ(testing::ReadFileOrEmpty(install + "/brenvault-app.exe"), "old app");

  publish("1.1.1", true);
  const auto applied = RunToFile({kWine, install + "/updater.exe", "--apply"}, wine_env);
  log = updater_log();
  EXPECT_EQ(applied.exit_code, 0) << log;
  EXPECT_NE(log.find(R"("version":"1.1.1","key":"test-)"), std::string::npos) << log;
  EXPECT_NE(log.find("Update applied successfully."), std::string::npos) << log;
  EXPECT_EQ(testing::ReadFileOrEmpty(install + "/brenvault-app.exe"), "new app");
  const json state = json::parse(testing::ReadFileOrEmpty(install + "/updater.json"), nullptr, false);
  EXPECT_EQ(state.value("current_version", ""), "1.1.1") << state.dump();
  EXPECT_TRUE(state.value("signed_by", "").starts_with("test-")) << state.dump();

  RunToFile({kWine, "sc", "stop", "BrenvaultSyncService"}, wine_env);
  RunToFile({kWine, "sc", "delete", "BrenvaultSyncService"}, wine_env);
  RunToFile({kWineServer, "-k"}, wine_env);
}

}  // namespace
}  // namespace brenvault
