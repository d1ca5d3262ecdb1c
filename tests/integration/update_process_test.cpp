// Self-update with the real programs: the cloud simulator publishes a release, a stand-in for
// systemd's manager serves a private bus, and the updater (started by hand or by the service) swaps
// the programs in a throwaway install folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using nlohmann::json;
using namespace std::chrono;
namespace fs = std::filesystem;

// The build passes each program's path in as a macro. They are std::string so that they can stand
// directly in the argument lists handed to RunProcess and BackgroundProcess.
const std::string kService = BRENVAULT_SERVICE_BINARY;
const std::string kUpdater = UPDATER_BINARY;
const std::string kCli = BRENVAULT_CLI_BINARY;
const std::string kCloudSim = CLOUD_SIM_BINARY;
const std::string kFakeSystemd = FAKE_SYSTEMD_BINARY;

constexpr char kOldService[] = "#!/bin/sh\nexec sleep 600\n";

class UpdateProcessTest : public ::testing::Test {
 protected:
  // The order matters: the bus comes first because its address goes into env_, and the cloud comes
  // before updater.json because its port is written there. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    bus_ = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--address=unix:path=" + bus_dir_.File("bus"), "--nofork",
        "--print-address"});
    // With --print-address the daemon writes its address once it can be reached, so reading the
    // line both waits for the bus and yields the address that clients need.
    const std::string address = bus_->ReadLine();
    ASSERT_NE(address.find("unix:path="), std::string::npos) << "dbus-daemon did not start";
    // Port 0 lets the system pick a free port, so the simulator never collides with another run.
    // The port in use is then read from the line it prints.
    cloud_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kCloudSim, "--port", "0", "--auto-claim"});
    cloud_port_ = testing::PortFromListeningLine(cloud_->ReadLine());
    ASSERT_GT(cloud_port_, 0);
    // The administrators' update origin: the simulator (the built-in one is the production cloud).
    testing::WriteFile(
        install_.File("updater.json"),
        json{{"current_version", "1.0.4"},
             {"channel", "stable"},
             {"update_base_url", "http://127.0.0.1:" + std::to_string(cloud_port_) + "/api/v1"}}
            .dump());
    // Everything the programs touch is kept inside the fixture: PROGRAMDATA moves settings and
    // logs to data_, DBUS_SYSTEM_BUS_ADDRESS turns system bus clients to the private bus instead
    // of the machine's, and TMPDIR sends temporary files to temp_, where tests look for leftovers.
    env_ = {{"PROGRAMDATA", data_.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", address}, {"TMPDIR", temp_.path()}};
    // The updater runs from its own copy beside updater.json, and copy_file keeps its execute
    // permission. No brenvault-service is installed here: each test that needs one puts in a
    // script or the real program before it starts the manager.
    fs::copy_file(kUpdater, install_.File("updater"));
    WriteProgram("brenvault-app", "old app\n");
  }

  // A newly written file has no execute permission, hence the chmod to 0755 after the content is
  // in place.
  void WriteProgram(const std::string& name, const std::string& content) {
    testing::WriteFile(install_.File(name), content);
    ::chmod(install_.File(name).c_str(), 0755);
  }

  // Sets the address before pairing, so that pairing goes to the simulator. The value is JSON, so
  // a string carries its own quotes inside the argument. A failed ASSERT leaves only this helper,
  // and the calling test goes on.
  void Pair() {
    ASSERT_EQ(Cli({"config", "set", "apiBaseUrl",
                   "\"http://127.0.0.1:" + std::to_string(cloud_port_) + "/api/v1\""}),
              0);
    ASSERT_EQ(Cli({"pair"}), 0);
  }

  // Takes the arguments by value because the program's path is inserted in front. Only the exit
  // code comes back; output is dropped.
  int Cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return testing::RunProcess(args, env_).exit_code;
  }

  // The new service program tells the test it was started by writing a marker.
  // `service_fields` override what the simulator would put in the service's entry (it signs them).
  json PublishRelease(const std::string& version, std::string service = "",
                      const json& service_fields = json::object()) {
    // The default script writes its version to the marker with ">", so the file holds one line,
    // such as "1.1.0" and a newline, however often the script starts.
    if (service.empty())
      service = "#!/bin/sh\necho " + version + " > " + install_.File("started") + "\nexec sleep 600\n";
    json service_entry{{"content", service}};
    // update() adds the given fields and overwrites those of the same name: {"size", 16} gives an
    // entry with the script as content and 16 as size, whatever the script's real length.
    service_entry.update(service_fields);
    const json release{
        {"version", version},
        {"release_date", "2026-12-15T09:00:00Z"},
        {"redirect", true},
        {"components", {{"service", service_entry}, {"app", {{"content", "app " + version}}}}}};
    httplib::Client client("127.0.0.1", cloud_port_);
    auto response = client.Post("/admin/releases", release.dump(), "application/json");
    // Returns the manifest the simulator answers with, or a null json when the request failed or
    // was not answered with 200. Callers assert is_object() before they use it.
    return response && response->status == 200 ? json::parse(response->body) : json();
  }

  // Call this after brenvault-service is in the install folder, since the manager is given that
  // path to run and starts it without waiting for a StartUnit call. Reading "ready" holds the test
  // until the manager can take calls; an updater run earlier could find nobody on the bus.
  void StartManager() {
    manager_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kFakeSystemd, "--unit", "brenvault-service.service", "--exec",
                                 install_.File("brenvault-service"), "--calls", install_.File("calls")},
        env_);
    ASSERT_EQ(manager_->ReadLine(), "ready");
  }

  // Joins every updater- file in the log folder, or gives an empty string when there is no folder
  // yet. Directory order is unspecified, so look for single lines in the result and don't rely on
  // order between files.
  std::string UpdaterLog() {
    std::string all;
    const fs::path logs = fs::path(data_.path()) / "brenvault-connector" / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& entry : fs::directory_iterator(logs)) {
      if (entry.path().filename().string().starts_with("updater-"))
        all += testing::ReadFileOrEmpty(entry.path());
    }
    return all;
  }

  // Tests poll this while the updater may be writing, so a missing or half-written file must not
  // throw. Parsing without exceptions yields a discarded value, which becomes an empty object
  // here, because value() throws on anything that is not an object.
  json UpdaterState() {
    const json state = json::parse(testing::ReadFileOrEmpty(install_.File("updater.json")), nullptr, false);
    return state.is_object() ? state : json::object();
  }

  // Polls every 100 ms on the steady clock, which changes to the system time don't move.
  bool WaitFor(const std::function<bool()>& done, seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    // One more try after the deadline catches a condition that came true during the last sleep.
    return done();
  }

  // Members are destroyed in reverse order, so the manager goes first, then the cloud and the bus,
  // and the folders they use go last. Keep the folders declared above the processes.
  testing::TempDir bus_dir_;
  testing::TempDir data_;
  testing::TempDir install_;
  testing::TempDir temp_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::BackgroundProcess> bus_;
  std::unique_ptr<testing::BackgroundProcess> cloud_;
  std::unique_ptr<testing::BackgroundProcess> manager_;
  int cloud_port_ = 0;
};

TEST_F(UpdateProcessTest, UpdaterSwapsTheProgramsThroughTheServiceManager) {
  WriteProgram("brenvault-service", kOldService);
  const json manifest = PublishRelease("1.1.0");
  ASSERT_TRUE(manifest.is_object());
  // This file is the command that --apply carries out: the manifest to install and the version it
  // replaces. Writing it by hand skips the service's own check for updates.
  testing::WriteFile(install_.File("pending-update.json"),
                     json{{"manifest", manifest}, {"current_version", "1.0.4"}}.dump());
  StartManager();
  // A running app is ended before its file is replaced.
  fs::copy_file("/bin/sleep", temp_.File("brenvault-app"));
  // A copy of sleep under the app's file name plays the running app. It lives in temp_ because the
  // brenvault-app in the install folder is only text and cannot run.
  testing::BackgroundProcess app({temp_.File("brenvault-app"), "600"});

  const testing::ProcessResult applied = testing::RunProcess({install_.File("updater"), "--apply"}, env_);
  EXPECT_EQ(applied.exit_code, 0) << applied.err << UpdaterLog();
  EXPECT_NE(UpdaterLog().find("Update applied successfully."), std::string::npos);
  // The whole file is compared, so an extra stop or start fails the test as surely as a missing
  // one.
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("calls")),
            "StopUnit brenvault-service.service\nStartUnit brenvault-service.service\n");
  // Polled, because the new script writes its marker in its own process and may do so after the
  // updater has returned.
  EXPECT_TRUE(
      WaitFor([&] { return testing::ReadFileOrEmpty(install_.File("started")) == "1.1.0\n"; }, seconds(10)))
      << "the manager starts the new service program";
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("brenvault-app")), "app 1.1.0");
  // The backup is filed under the version being replaced, 1.0.4, not the one being installed.
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("versions/1.0.4/service.bak")), kOldService);
  EXPECT_EQ(UpdaterState().value("current_version", ""), "1.1.0");
  EXPECT_TRUE(UpdaterState().value("signed_by", "").starts_with("test-")) << "the build's test key signed it";
  EXPECT_FALSE(fs::exists(install_.File("pending-update.json")));
  for (const auto& entry : fs::directory_iterator(temp_.path())) {  // no download is left behind
    EXPECT_FALSE(entry.path().filename().string().starts_with("brenvault-update-")) << entry.path();
  }
  // Left alone, sleep would exit with 0 after ten minutes; any other result means it was ended
  // early.
  EXPECT_NE(app.Wait(), 0) << "the running app was ended";
}

TEST_F(UpdateProcessTest, AReleaseWhoseServiceExitsAtOnceIsRolledBack) {
  // Unlike the published scripts this one appends with ">>", so the marker counts starts: one
  // "old" line after the first start, two after the rollback.
  const std::string old_service = "#!/bin/sh\necho old >> " + install_.File("started") + "\nexec sleep 600\n";
  WriteProgram("brenvault-service", old_service);
  const json manifest = PublishRelease("1.1.0", "#!/bin/sh\nexit 3\n");
  ASSERT_TRUE(manifest.is_object());
  testing::WriteFile(install_.File("pending-update.json"),
                     json{{"manifest", manifest}, {"current_version", "1.0.4"}}.dump());
  StartManager();
  // Waits for the first start to leave its line. If the updater stopped the service before that,
  // the count at the end would be one short.
  ASSERT_TRUE(
      WaitFor([&] { return testing::ReadFileOrEmpty(install_.File("started")) == "old\n"; }, seconds(10)));

  const testing::ProcessResult applied = testing::RunProcess({install_.File("updater"), "--apply"}, env_);
  EXPECT_EQ(applied.exit_code, 1) << UpdaterLog();
  EXPECT_NE(UpdaterLog().find("the service is failed after its start: its program exited with status 3"),
            std::string::npos)
      << UpdaterLog();
  EXPECT_NE(UpdaterLog().find("Rolling back..."), std::string::npos);
  // Stopped before the old program starts: a manager's restart hold-off never delays it.
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("calls")),
            "StopUnit brenvault-service.service\nStartUnit brenvault-service.service\n"
            "StopUnit brenvault-service.service\nStartUnit brenvault-service.service\n");
  // Both programs must be back, the app too, although only the service failed.
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("brenvault-service")), old_service);
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("brenvault-app")), "old app\n");
  EXPECT_EQ(UpdaterState().value("current_version", ""), "1.0.4") << "no version recorded";
  EXPECT_EQ(UpdaterState().value("failed_version", ""), "1.1.0") << "not offered again";
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("started")), "old\nold\n") << "the old program runs again";
}

TEST_F(UpdateProcessTest, ServiceFindsANewerReleaseAndTheUpdaterInstallsIt) {
  // The real service is needed here, since the test covers its own check for updates. The release
  // it finds replaces it with the marker script.
  fs::copy_file(kService, install_.File("brenvault-service"));
  // Pairing and publishing come before the manager starts, because the service checks at once and
  // would otherwise have no pairing or no release to find.
  Pair();
  ASSERT_TRUE(PublishRelease("1.1.0").is_object());
  StartManager();  // starts the real service, which checks for updates at once

  // The service, the updater and the new program each leave their signs at different moments, so
  // all four must hold together before the exact checks below can run. The limit is 60 seconds
  // because this is the whole path: check, download, stop, swap and start.
  const bool installed = WaitFor(
      [&] {
        // The updater's last line comes after it records the version and removes the command.
        return UpdaterState().value("current_version", "") == "1.1.0" &&
               !fs::exists(install_.File("pending-update.json")) &&
               testing::ReadFileOrEmpty(install_.File("started")) == "1.1.0\n" &&
               UpdaterLog().find("Update applied successfully.") != std::string::npos;
      },
      seconds(60));
  ASSERT_TRUE(installed) << testing::ReadFileOrEmpty(install_.File("calls")) << UpdaterLog();
  // Searched rather than compared whole, because a run as root has further calls in front of the
  // stop.
  const std::string calls = testing::ReadFileOrEmpty(install_.File("calls"));
  EXPECT_NE(calls.find("StopUnit brenvault-service.service\nStartUnit brenvault-service.service\n"),
            std::string::npos)
      << calls;
  // rfind with position 0 can match only at the very start, so this checks that the handover to
  // the manager comes before any other call.
  if (::geteuid() == 0) {
    // Started by a unit, the service hands the updater to the manager so the stop does not end it.
    EXPECT_EQ(
        calls.rfind("StartTransientUnit brenvault-updater.service " + install_.File("updater") +
                        " --apply\nExecStopPost of brenvault-updater.service: systemctl --no-block start "
                        "brenvault-service.service\n",
                    0),
        0U)
        << "however the updater ends, the service is started again\n"
        << calls;
  }
  const std::string log = UpdaterLog();
  EXPECT_NE(log.find(R"("msg":"New version available","stream":"updater","new":"1.1.0","current":"1.0.4")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Update applied successfully."), std::string::npos) << log;
}

TEST_F(UpdateProcessTest, CommandLine) {
  // Without a flag the usage goes to standard output and the exit code is 0. An unknown flag gives
  // 2 with the usage on standard error, and --apply without a pending update gives 1.
  const testing::ProcessResult usage = testing::RunProcess({install_.File("updater")}, env_);
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ(usage.out,
            "Brenvault Updater\n  --apply   Apply pending update (internal use)\n"
            "  --check   Check for updates and apply if found (scheduled task)\n");
  const testing::ProcessResult unknown = testing::RunProcess({install_.File("updater"), "--bogus"}, env_);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -bogus"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("Apply pending update"), std::string::npos);
  EXPECT_EQ(testing::RunProcess({install_.File("updater"), "-h"}, env_).exit_code, 0);
  const testing::ProcessResult nothing = testing::RunProcess({install_.File("updater"), "--apply"}, env_);
  EXPECT_EQ(nothing.exit_code, 1);
  // The expected text stops after "no pending update: ", so the detail that follows may vary.
  EXPECT_NE(UpdaterLog().find(R"("msg":"Update failed","stream":"updater","error":"no pending update: )"),
            std::string::npos)
      << UpdaterLog();
}

TEST_F(UpdateProcessTest, LogsToTheTemporaryFolderWhenTheDataFolderIsUnusable) {
  // Works on a copy, so env_ keeps the usable data folder.
  std::map<std::string, std::string> env = env_;
  env["PROGRAMDATA"] = install_.File("updater");  // a file, so no log folder can be made under it
  const testing::ProcessResult run = testing::RunProcess({install_.File("updater"), "--apply"}, env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Failed to setup updater logging in ProgramData: "), std::string::npos) << run.err;
  // The fallback log lands in temp_ because TMPDIR points there. UpdaterLog() would miss it, as it
  // reads only under data_.
  const std::string fallback = testing::ReadFileOrEmpty(temp_.File("brenvault-updater.log"));
  EXPECT_NE(fallback.find(
                R"("msg":"Update failed","stream":"updater","fallback":"temp","error":"no pending update: )"),
            std::string::npos)
      << fallback;
}

// A connector user can point config.json's apiBaseUrl at a server of their own; the release there is
// never asked for, because code comes only from the administrators' origin in updater.json.
TEST_F(UpdateProcessTest, TheCloudsAddressInConfigNeverDecidesWhereCodeComesFrom) {
  fs::copy_file(kService, install_.File("brenvault-service"));
  Pair();  // apiBaseUrl now names the simulator, which publishes a release
  ASSERT_TRUE(PublishRelease("1.1.0").is_object());
  // Replaces the updater.json from SetUp, which named the simulator. Port 1 on loopback normally
  // has no listener, so a request to this origin fails fast and leaves its address in the log.
  testing::WriteFile(
      install_.File("updater.json"),
      json{{"current_version", "1.0.4"}, {"update_base_url", "http://127.0.0.1:1/api/v1"}}.dump());
  StartManager();
  // The failed fetch proves that a check took place. Without this wait the checks below for things
  // that did not happen would pass before the service had done anything.
  ASSERT_TRUE(WaitFor([&] { return UpdaterLog().find("Failed to fetch manifest") != std::string::npos; },
                      seconds(30)))
      << UpdaterLog();
  EXPECT_NE(UpdaterLog().find("127.0.0.1:1/api/v1/updates/manifest"), std::string::npos) << UpdaterLog();
  EXPECT_EQ(UpdaterLog().find("New version available"), std::string::npos);
  EXPECT_FALSE(fs::exists(install_.File("pending-update.json")));
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("calls")).find("StopUnit"), std::string::npos);
  EXPECT_EQ(UpdaterState().value("current_version", ""), "1.0.4");
}

// A cloud that publishes unsigned releases (or a network that strips the signature) installs nothing.
TEST_F(UpdateProcessTest, AnUnsignedReleaseIsNeverInstalled) {
  WriteProgram("brenvault-service", kOldService);
  // Posted directly because PublishRelease has no way to set "unsigned" on the release itself; its
  // extra fields go only into the service's entry.
  const json release{{"version", "1.1.0"},
                     {"unsigned", true},
                     {"components", {{"service", {{"content", "evil"}}}, {"app", {{"content", "evil"}}}}}};
  httplib::Client client("127.0.0.1", cloud_port_);
  auto published = client.Post("/admin/releases", release.dump(), "application/json");
  ASSERT_TRUE(published && published->status == 200);
  testing::WriteFile(install_.File("pending-update.json"),
                     json{{"manifest", json::parse(published->body)}, {"current_version", "1.0.4"}}.dump());
  // The manager runs although no call is expected: it would record one, so an empty calls file
  // shows that the updater refused before it reached the service.
  StartManager();
  const testing::ProcessResult applied = testing::RunProcess({install_.File("updater"), "--apply"}, env_);
  EXPECT_EQ(applied.exit_code, 1);
  EXPECT_NE(UpdaterLog().find("refused the release 1.1.0: the manifest is not signed"), std::string::npos)
      << UpdaterLog();
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("brenvault-service")), kOldService);
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("calls")), "") << "the service was never touched";
}

// A server that sends more than the manifest promised: the download stops right there.
TEST_F(UpdateProcessTest, ADownloadLongerThanTheManifestSaysIsCutOff) {
  WriteProgram("brenvault-service", kOldService);
  // Signed as it is: the signature holds, the bytes that arrive do not.
  const json manifest = PublishRelease("1.1.0", "", json{{"size", 16}});
  ASSERT_TRUE(manifest.is_object());
  testing::WriteFile(install_.File("pending-update.json"),
                     json{{"manifest", manifest}, {"current_version", "1.0.4"}}.dump());
  StartManager();
  const testing::ProcessResult applied = testing::RunProcess({install_.File("updater"), "--apply"}, env_);
  EXPECT_EQ(applied.exit_code, 1);
  EXPECT_NE(UpdaterLog().find("download service failed: more than the manifest's 16 bytes"),
            std::string::npos)
      << UpdaterLog();
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("brenvault-service")), kOldService);
  EXPECT_EQ(testing::ReadFileOrEmpty(install_.File("calls")), "") << "the service was never touched";
}

// A fresh install's daily check has nothing to ask the cloud: it ends well, says so once, and starts
// nothing (only the service brings the app up).
TEST_F(UpdateProcessTest, AnUnpairedDailyCheckHasNothingToDo) {
  // SetUp does not pair, so this is the state of a fresh install.
  const testing::ProcessResult checked = testing::RunProcess({install_.File("updater"), "--check"}, env_);
  EXPECT_EQ(checked.exit_code, 0) << UpdaterLog();
  EXPECT_NE(UpdaterLog().find("The connector is not paired: no update check until it is"), std::string::npos)
      << UpdaterLog();
  EXPECT_EQ(UpdaterLog().find("missing api_key or api_secret"), std::string::npos) << UpdaterLog();
  // Leaving out the first letter matches both "Launch" and "launch".
  EXPECT_EQ(UpdaterLog().find("aunch"), std::string::npos) << "no app started: " << UpdaterLog();
}

TEST_F(UpdateProcessTest, DailyCheckRunsOncePerDay) {
  Pair();
  // Paired, but with nothing published, so the check reaches the simulator and finds no update.
  const testing::ProcessResult first = testing::RunProcess({install_.File("updater"), "--check"}, env_);
  ASSERT_EQ(first.exit_code, 0) << UpdaterLog();
  EXPECT_NE(UpdaterLog().find("No updates available"), std::string::npos);
  EXPECT_NE(UpdaterState().value("last_safety_check", "0001"), std::string("0001-01-01T00:00:00Z"));

  cloud_.reset();  // a second check that reached for the cloud would fail now
  const testing::ProcessResult second = testing::RunProcess({install_.File("updater"), "--check"}, env_);
  EXPECT_EQ(second.exit_code, 0);
  // The log holds both runs, but this line can come only from the second: the first had no earlier
  // check to skip for.
  EXPECT_NE(UpdaterLog().find("Safety check already ran today, skipping."), std::string::npos);
}

}  // namespace
}  // namespace brenvault
