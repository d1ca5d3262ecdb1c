// The real page in the real engine (WebKitGTK, under Xvfb), the app's bridge replaced by a fake that
// answers from a script and drives time with fake timers; each scenario reports its own outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/window_shell.h"
#include "frontend_files.h"
#include "page_axe_files.h"
#include "page_test_files.h"

namespace brenvault::app {
namespace {

// The page, the fake bridge in place of the real one, and the accessibility checker beside them as
// "axe.js" (the fake bridge loads it when a scenario asks).
std::vector<platform::EmbeddedFile> PageWithFakeBridge() {
  std::vector<platform::EmbeddedFile> files(FrontendFiles().begin(), FrontendFiles().end());
  for (const platform::EmbeddedFile& fake : PageTestFiles())
    files.push_back({"bridge/ipc.js", fake.media_type, fake.bytes});
  for (const platform::EmbeddedFile& checker : AccessibilityCheckerFiles())
    files.push_back({"axe.js", checker.media_type, checker.bytes});
  return files;
}

// Runs the shell until the page's report ends it, or quits it once the time limit has passed.
Status RunWithin(desktop::WindowShell& shell, std::chrono::seconds limit) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, limit, [&] { return done; })) shell.Quit();
  });
  const Status ran = shell.Run({});
  {
    const std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
  watchdog.join();
  return ran;
}

// Shows `files` from `start_page` until the page reports through "__result" (its outcome, parsed) or
// the time limit passes (`fallback`).
nlohmann::json RunUntilReport(const std::vector<platform::EmbeddedFile>& files, const std::string& start_page,
                              nlohmann::json fallback, int width = 400, int height = 700) {
  desktop::WindowSettings settings;
  settings.title = "Brenvault Connector";
  settings.width = width;
  settings.height = height;
  settings.start_page = start_page;
  std::mutex mutex;
  nlohmann::json outcome = std::move(fallback);
  std::unique_ptr<desktop::WindowShell> shell;
  shell = desktop::MakeWindowShell(settings, files,
                                   [&](std::string name, std::string arguments, desktop::BridgeReply reply) {
                                     if (name == "__result") {
                                       const std::lock_guard lock(mutex);
                                       outcome = nlohmann::json::parse(arguments, nullptr, false);
                                       shell->Quit();
                                     }
                                     reply(std::string("null"));
                                   });
  const Status ran = RunWithin(*shell, std::chrono::seconds(60));
  if (!ran) return {{"ok", false}, {"failures", {ran.error().Text()}}};
  const std::lock_guard lock(mutex);
  return outcome;
}

// Loads the page for one scenario and waits for its report (or gives up after a while).
nlohmann::json RunScenario(const std::string& scenario, int width = 400, int height = 700) {
  return RunUntilReport(PageWithFakeBridge(), "index.html?scenario=" + scenario,
                        {{"ok", false}, {"failures", {"no report within the time limit"}}}, width, height);
}

// The real bridge scripts against the shell's real message handler: answers as parsed JSON, errors as
// rejections with the app's text, many calls at once answered out of order from other threads.
constexpr std::string_view kBridgePage = R"(<!DOCTYPE html><html><body>
<script src="bridge/ipc.js"></script><script src="bridge/runtime.js"></script>
<script>
const failures = [];
(async () => {
  const App = window.brenvault.App;
  const config = await App.GetConfig();
  if (config.connectorId !== "con_1" || config.tallyPort !== 9000) failures.push("config: " + JSON.stringify(config));
  if ((await App.IsPaired()) !== false) failures.push("IsPaired is not false");
  if ((await App.Unpair()) !== null) failures.push("Unpair did not answer null");
  try {
    await App.SyncNow();
    failures.push("SyncNow did not fail");
  } catch (error) {
    if (!(error instanceof Error) || error.message !== "HTTP request failed: refused") failures.push("error: " + String(error));
  }
  const echoes = await Promise.all(Array.from({ length: 20 }, (_, i) => App.PollPairingStatus("token-" + i)));
  echoes.forEach((echo, i) => { if (echo.token !== "token-" + i) failures.push("echo " + i + ": " + JSON.stringify(echo)); });
})().catch((error) => failures.push("threw: " + String(error))).finally(() =>
  window.webkit.messageHandlers.brenvault.postMessage("__result" + String.fromCharCode(10) +
                                                      JSON.stringify({ ok: failures.length === 0, failures })));
</script></body></html>)";

TEST(PageBridgeTest, CallsReachTheAppAndAnswersComeBack) {
  const std::vector<platform::EmbeddedFile> files = {
      {"bridge.html",
       "text/html",
       {reinterpret_cast<const unsigned char*>(kBridgePage.data()), kBridgePage.size()}}};  // NOLINT
  desktop::WindowSettings settings;
  settings.title = "Bridge test";
  settings.width = 300;
  settings.height = 200;
  settings.start_page = "bridge.html";
  std::mutex mutex;
  nlohmann::json outcome = {{"ok", false}, {"failures", {"no report"}}};
  std::vector<std::thread> workers;
  std::unique_ptr<desktop::WindowShell> shell;
  shell = desktop::MakeWindowShell(
      settings, files, [&](std::string name, std::string arguments, desktop::BridgeReply reply) {
        const auto parsed = nlohmann::json::parse(arguments);
        if (name == "__result") {
          const std::lock_guard lock(mutex);
          outcome = parsed;
          reply(std::string());
          shell->Quit();
        } else if (name == "GetConfig") {
          reply(std::string(R"({"connectorId":"con_1","tallyPort":9000})"));
        } else if (name == "IsPaired") {
          reply(std::string("false"));
        } else if (name == "Unpair") {
          reply(std::string("null"));
        } else if (name == "SyncNow") {
          reply(Error("HTTP request failed: refused"));
        } else if (name == "PollPairingStatus") {
          // Answered from other threads, later calls first.
          const int index = std::stoi(parsed[0].get<std::string>().substr(6));
          workers.emplace_back([reply, index, token = parsed[0].get<std::string>()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 - 4 * index));
            reply(nlohmann::json{{"token", token}}.dump());
          });
        } else {
          reply(Error("unexpected call " + name));
        }
      });
  const Status ran = RunWithin(*shell, std::chrono::seconds(30));
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(outcome.value("ok", false)) << outcome.dump(2);
}

class PageTest : public testing::TestWithParam<std::string> {};

TEST_P(PageTest, BehavesAsScripted) {
  const nlohmann::json outcome = RunScenario(GetParam());
  ASSERT_TRUE(outcome.is_object()) << outcome;
  EXPECT_TRUE(outcome.value("ok", false)) << outcome["failures"].dump(2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PageTest,
                         testing::Values("pairing_claimed", "pairing_expired", "pairing_init_fails",
                                         "init_error", "two_quick_refreshes", "unpaired_elsewhere",
                                         "connection_paths", "sync_success", "sync_failures", "sync_too_long",
                                         "log_caps", "diagnostics", "unpair_dialog", "keyboard_and_names",
                                         "zoomed", "accessibility_pairing", "accessibility_main",
                                         "content_policy", "unpair_while_dialog_open", "port_field",
                                         "typefaces", "quit_from_the_page", "zoomed_pairing",
                                         "package_update", "sync_progress_bar", "company_failures"));

// At 300 % the 400-pixel window is 133 CSS pixels wide: the layout scenarios in a window that size.
class PageAt300PercentTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageAt300PercentTest, IsWhole) {
  const nlohmann::json outcome = RunScenario(std::string(GetParam()) + "&zooms=1", 133, 233);
  ASSERT_TRUE(outcome.is_object()) << outcome;
  EXPECT_TRUE(outcome.value("ok", false)) << outcome["failures"].dump(2);
}

INSTANTIATE_TEST_SUITE_P(Views, PageAt300PercentTest, testing::Values("zoomed", "zoomed_pairing"));

// Whatever a page tries, the window shows only the app's own pages: another origin would reach the
// bridge and every App operation.
constexpr std::string_view kFirstPage = R"(<!DOCTYPE html><html><body><script>
location.href = "brenvault://app/second.html";
</script></body></html>)";
constexpr std::string_view kSecondPage = R"(<!DOCTYPE html><html><body><script>
const opened = window.open("https://example.invalid/");
location.href = "https://example.invalid/";
setTimeout(() => window.webkit.messageHandlers.brenvault.postMessage("__result" + String.fromCharCode(10) +
    JSON.stringify({ href: location.href, opened: opened !== null })), 1000);
</script></body></html>)";

TEST(PageNavigationTest, OnlyTheAppsOwnPagesAreShown) {
  const auto file = [](const char* path, std::string_view page) {
    return platform::EmbeddedFile{
        path, "text/html", {reinterpret_cast<const unsigned char*>(page.data()), page.size()}};  // NOLINT
  };
  const nlohmann::json outcome = RunUntilReport(
      {file("first.html", kFirstPage), file("second.html", kSecondPage)}, "first.html", nullptr);
  ASSERT_TRUE(outcome.is_object()) << "no report: the page was navigated away";
  EXPECT_EQ(outcome["href"], "brenvault://app/second.html");
  EXPECT_EQ(outcome["opened"], false) << "a new window was opened";
}

}  // namespace
}  // namespace brenvault::app
