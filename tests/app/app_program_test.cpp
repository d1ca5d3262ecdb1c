// The real brenvault-app on a virtual display and a private session bus: its window, the single
// instance, the tray (through a stand-in for the desktop's tray host), quitting, and pairing by
// itself against the cloud simulator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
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

// A cloud that takes connections and never answers: the kernel completes them, nothing reads.
class SilentCloud {
 public:
  SilentCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentCloud() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentCloud(const SilentCloud&) = delete;
  SilentCloud& operator=(const SilentCloud&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // Whether a client has connected (and is now waiting for an answer that never comes).
  [[nodiscard]] bool Called() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
            {"XDG_SESSION_ID", "7"},
            {"NO_AT_BRIDGE", "1"}};
  }
  [[nodiscard]] std::string DataFile(const std::string& name) const {
    return programdata_.File("brenvault-connector/" + name);
  }
  // Starts the app against `cloud_port` (a simulator that claims every code at once) and waits until
  // the page's start check paired it.
  void StartPaired(int cloud_port, std::optional<BackgroundProcess>& app) {
    ASSERT_GT(cloud_port, 0);
    ASSERT_NO_FATAL_FAILURE(PointAtCloud(cloud_port));
    app.emplace(std::vector<std::string>{BRENVAULT_APP_BINARY}, Env());
    // The page asks for a code at once and polls every 3 seconds.
    ASSERT_TRUE(WaitUntil([&] { return Paired(); }, 30s)) << ReadFileOrEmpty(DataFile("config.json"));
  }
  bool Paired() {
    const auto config = nlohmann::json::parse(ReadFileOrEmpty(DataFile("config.json")), nullptr, false);
    return config.is_object() && config.value("apiKey", nlohmann::json()).is_string() &&
           !config["apiKey"].get<std::string>().empty();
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

// From the first frame the window is the page's colour: never the toolkit's light grey for the second
// or two the web process takes to start, nor another dark colour that jumps when the page paints.
TEST_F(AppProgramTest, TheWindowIsDarkFromItsFirstFrame) {
  BackgroundProcess app({BRENVAULT_APP_BINARY}, Env());
  ASSERT_TRUE(WaitUntil([&] { return display_.Viewable(kTitle).has_value(); }, 20s)) << "no window";
  const WindowInfo window = *display_.Viewable(kTitle);
  const auto bright = [](unsigned long pixel) {
    return std::max({(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff});
  };
  int samples = 0;
  for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
    const auto pixel = display_.PixelAt(window.id, window.width / 2, window.height - 20);
    if (pixel) {
      // Before the page paints, the window's own colour: the page's (--page in app.css), not a navy
      // that jumps when the page appears.
      if (samples == 0) {
        EXPECT_EQ(*pixel & 0xffffffUL, 0x0e0e0eUL) << "first frame: 0x" << std::hex << *pixel;
      }
      ++samples;
      EXPECT_LT(bright(*pixel), 0x60UL) << "a light frame: 0x" << std::hex << *pixel;
      if (bright(*pixel) >= 0x60) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(samples, 10);
  EXPECT_EQ(app.Stop(SIGTERM), 0);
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

// Quit while the page waits on a cloud that never answers: the program leaves within two seconds,
// window and icon gone, instead of waiting out the call. (The tray's Quit ends the same way; the
// first test clicks it.)
TEST_F(AppProgramTest, QuitLeavesAtOnceWhileACallWaitsOnASilentCloud) {
  SilentCloud cloud;
  ASSERT_GT(cloud.port(), 0);
  ASSERT_NO_FATAL_FAILURE(PointAtCloud(cloud.port()));
  BackgroundProcess app({BRENVAULT_APP_BINARY}, Env());
  ASSERT_TRUE(WaitUntil([&] { return display_.Viewable(kTitle).has_value(); })) << "no window";
  // Unpaired, the page asks the cloud for a pairing code at once.
  ASSERT_TRUE(WaitUntil([&] { return cloud.Called(); })) << "the page never called the cloud";
  const bool had_icon = WaitUntil([&] { return tray_.RegisteredItem().has_value(); }, 3s);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "Quit waited for the call";
  EXPECT_FALSE(display_.Viewable(kTitle).has_value());
  if (had_icon) {
    EXPECT_FALSE(tray_.ItemPresent());
  }
}

// One app per login session: a user signed in twice (a desktop and a remote session sharing one
// session bus and runtime folder) gets an app in each, and a second start in the same session raises
// that session's window.
TEST_F(AppProgramTest, EachLoginSessionGetsItsOwnApp) {
  BackgroundProcess first({BRENVAULT_APP_BINARY}, Env());
  ASSERT_TRUE(WaitUntil([&] { return display_.Windows(kTitle).size() == 1; })) << "no window";
  auto other_session = Env();
  other_session["XDG_SESSION_ID"] = "8";
  BackgroundProcess second({BRENVAULT_APP_BINARY}, other_session);
  EXPECT_TRUE(WaitUntil([&] { return display_.Windows(kTitle).size() == 2; }))
      << "the second session's start raised the first session's window instead";
  EXPECT_EQ(::kill(second.pid(), 0), 0) << "the second session's app left";
  const auto same_session = RunProcess({BRENVAULT_APP_BINARY}, other_session);
  EXPECT_EQ(same_session.exit_code, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(display_.Windows(kTitle).size(), 2U) << "a start in a session with an app made another window";
  EXPECT_EQ(second.Stop(SIGTERM), 0);
  EXPECT_EQ(first.Stop(SIGTERM), 0);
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
  std::optional<BackgroundProcess> app;
  ASSERT_NO_FATAL_FAILURE(StartPaired(PortFromListeningLine(cloud.ReadLine()), app));
  EXPECT_EQ(app->Stop(SIGTERM), 0);
}

// Unpaired elsewhere while the window is open (brenvault-cli unpair): the page's next check, every
// 3 seconds, sees it and pairs again (the simulator claims at once), not the minute's refresh after.
TEST_F(AppProgramTest, AnUnpairMadeElsewhereIsSeenAtThePagesNextCheck) {
  BackgroundProcess cloud({CLOUD_SIM_BINARY, "--port", "0", "--auto-claim"});
  std::optional<BackgroundProcess> app;
  ASSERT_NO_FATAL_FAILURE(StartPaired(PortFromListeningLine(cloud.ReadLine()), app));
  const auto unpaired = RunProcess({BRENVAULT_CLI_BINARY, "unpair"}, Env());
  ASSERT_EQ(unpaired.exit_code, 0) << unpaired.err;
  ASSERT_FALSE(Paired());
  EXPECT_TRUE(WaitUntil([&] { return Paired(); }, 8s)) << "the page did not see the unpair";
  EXPECT_EQ(app->Stop(SIGTERM), 0);
}

// The same while the user reads "Unpair this connector?": the page's next check closes the question
// with the view it was about. The dialog's overlay darkens the page's margin (left of the cards).
TEST_F(AppProgramTest, AnUnpairMadeElsewhereClosesAnOpenUnpairDialog) {
  BackgroundProcess cloud({CLOUD_SIM_BINARY, "--port", "0", "--auto-claim"});
  std::optional<BackgroundProcess> app;
  ASSERT_NO_FATAL_FAILURE(StartPaired(PortFromListeningLine(cloud.ReadLine()), app));
  ASSERT_TRUE(WaitUntil([&] { return display_.Viewable(kTitle).has_value(); }, 20s)) << "no window";
  const WindowInfo window = *display_.Viewable(kTitle);
  const auto margin = [&] { return display_.PixelAt(window.id, 4, window.height / 2).value_or(0); };
  // "Unpair" sits at the right of the first card; clicked until the dialog's overlay shows (the
  // main view may still be coming up).
  const bool opened = WaitUntil(
      [&] {
        display_.Click(window.id, window.width - 48, 180);
        std::this_thread::sleep_for(300ms);
        return margin() != 0x0e0e0eUL;
      },
      20s);
  ASSERT_TRUE(opened) << "the unpair dialog did not open: the margin reads 0x" << std::hex << margin();
  const auto unpaired = RunProcess({BRENVAULT_CLI_BINARY, "unpair"}, Env());
  ASSERT_EQ(unpaired.exit_code, 0) << unpaired.err;
  // One check of the page (every 3 s) and a frame; the minute's refresh would be far later.
  EXPECT_TRUE(WaitUntil([&] { return margin() == 0x0e0e0eUL; }, 5s))
      << "the dialog is still open: the margin reads 0x" << std::hex << margin();
  EXPECT_EQ(app->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace brenvault::testing
