// The real brenvault-app on a virtual display and a private session bus: its window, the single
// instance, the tray (through a stand-in for the desktop's tray host), quitting, and pairing by
// itself against the cloud simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Brenvault Connector";

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class AppProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "no X display: run under xvfb-run";
    ASSERT_TRUE(tray_.ok()) << "no session bus to stand in for the tray host: run under dbus-run-session";
    ::mkdir(runtime_.File("run").c_str(), 0700);
  }

  [[nodiscard]] std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", programdata_.path()},
            {"XDG_RUNTIME_DIR", runtime_.File("run")},
            {"NO_AT_BRIDGE", "1"}};
  }
  [[nodiscard]] std::string DataFile(const std::string& name) const {
    return programdata_.File("brenvault-connector/" + name);
  }
  void PointAtCloud(int port) {
    const auto set = RunProcess({BRENVAULT_CLI_BINARY, "config", "set", "apiBaseUrl",
                                 "\"http://127.0.0.1:" + std::to_string(port) + "/api/v1\""},
                                Env());
    ASSERT_EQ(set.exit_code, 0) << set.err;
  }
  std::string TrayStatus() {
    for (const TrayMenuItem& item : tray_.Menu()) {
      if (item.label.starts_with("Service: ")) return item.label;
    }
    return "";
  }

  XDisplay display_;
  FakeTrayHost tray_;
  TempDir programdata_;
  TempDir runtime_;
};

TEST_F(AppProgramTest, WindowTraySecondStartAndQuit) {
  BackgroundProcess app({BRENVAULT_APP_BINARY}, Env());
  ASSERT_TRUE(WaitUntil([&] { return display_.Viewable(kTitle).has_value(); })) << "no window";
  const WindowInfo window = *display_.Viewable(kTitle);
  EXPECT_EQ(window.width, 400);
  EXPECT_EQ(window.height, 700);

  ASSERT_TRUE(WaitUntil([&] { return tray_.RegisteredItem().has_value(); })) << "no tray icon";
  std::vector<std::string> labels;
  for (const TrayMenuItem& item : tray_.Menu()) labels.push_back(item.label);
  ASSERT_EQ(labels.size(), 6U);
  EXPECT_EQ(labels[0], "Show Brenvault");
  EXPECT_EQ(labels[1], "Sync Now");
  EXPECT_EQ(labels[5], "Quit");
  // No service runs here.
  EXPECT_TRUE(WaitUntil([&] { return TrayStatus() == "Service: 🔴 Not Responding"; })) << TrayStatus();

  // The close button hides; the program stays.
  display_.RequestClose(window.id);
  ASSERT_TRUE(WaitUntil([&] { return !display_.Viewable(kTitle).has_value(); })) << "close did not hide";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(app.pid(), 0), 0) << "closing the window ended the program";

  // A second start brings the first instance's window back and leaves.
  const auto second = RunProcess({BRENVAULT_APP_BINARY}, Env());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(WaitUntil([&] { return display_.Viewable(kTitle).has_value(); })) << "not raised";
  EXPECT_EQ(display_.Windows(kTitle).size(), 1U) << "the second start made a window of its own";

  ASSERT_TRUE(tray_.Click("Sync Now"));  // the service is down: nothing visible, the click is logged
  ASSERT_TRUE(tray_.Click("Quit"));
  EXPECT_EQ(app.Wait(), 0);
  EXPECT_FALSE(tray_.ItemPresent()) << "the icon outlived the program";
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(DataFile("logs"))) {
    if (entry.path().filename().string().starts_with("app-")) log += ReadFileOrEmpty(entry.path().string());
  }
  for (const char* line : {"Tray: Sync Now clicked", "Tray: Quit clicked", "Systray exiting", "App started",
                           "App instance already running, requesting foreground window"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(AppProgramTest, HiddenStartShowsOnlyTheTrayUntilShowIsClicked) {
  BackgroundProcess app({BRENVAULT_APP_BINARY, "--hidden"}, Env());
  ASSERT_TRUE(WaitUntil([&] { return tray_.RegisteredItem().has_value(); })) << "no tray icon";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(display_.Viewable(kTitle).has_value()) << "--hidden showed the window";
  ASSERT_TRUE(tray_.Click("Show Brenvault"));
  EXPECT_TRUE(WaitUntil([&] { return display_.Viewable(kTitle).has_value(); })) << "Show did not show it";
  // The session's end asks with SIGTERM: the program leaves as Quit does.
  EXPECT_EQ(app.Stop(SIGTERM), 0);
  EXPECT_FALSE(tray_.ItemPresent());
}

// No display (a shell over SSH, a broken session): the shell cannot start; the program says why on
// standard error, cleans up and still exits 0.
TEST_F(AppProgramTest, WithoutADisplayItSaysWhyAndExitsZero) {
  auto env = Env();
  const auto result =
      RunProcess({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", BRENVAULT_APP_BINARY}, env);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.err.starts_with("Error: cannot open the display")) << result.err;
  EXPECT_FALSE(tray_.RegisteredItem().has_value());
}

TEST_F(AppProgramTest, PairsByItselfFromThePagesStartCheck) {
  BackgroundProcess cloud({CLOUD_SIM_BINARY, "--port", "0", "--auto-claim"});
  const int port = PortFromListeningLine(cloud.ReadLine());
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(PointAtCloud(port));
  BackgroundProcess app({BRENVAULT_APP_BINARY}, Env());
  // The page asks for a code at once and polls every 3 seconds; the simulator claims at once.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto config = nlohmann::json::parse(ReadFileOrEmpty(DataFile("config.json")), nullptr, false);
        return config.is_object() && config.value("apiKey", nlohmann::json()).is_string() &&
               !config["apiKey"].get<std::string>().empty();
      },
      30s))
      << ReadFileOrEmpty(DataFile("config.json"));
  EXPECT_EQ(app.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace brenvault::testing
