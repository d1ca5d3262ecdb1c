// The real page in the real engine (WebKitGTK, under Xvfb), the app's bridge replaced by a fake that
// answers from a script and drives time with fake timers; each scenario reports its own outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "frontend_files.h"
#include "page_test_files.h"
#include "platform/window_shell.h"

namespace brenvault::app {
namespace {

std::vector<platform::EmbeddedFile> PageWithFakeBridge() {
  std::vector<platform::EmbeddedFile> files(FrontendFiles().begin(), FrontendFiles().end());
  for (const platform::EmbeddedFile& fake : PageTestFiles())
    files.push_back({"bridge/ipc.js", fake.media_type, fake.bytes});
  return files;
}

// Loads the page for one scenario and waits for its report (or gives up after a while).
nlohmann::json RunScenario(const std::string& scenario) {
  const std::vector<platform::EmbeddedFile> files = PageWithFakeBridge();
  platform::WindowSettings settings;
  settings.title = "Brenvault Connector";
  settings.width = 400;
  settings.height = 700;
  settings.start_page = "index.html?scenario=" + scenario;
  std::mutex mutex;
  std::condition_variable reported;
  nlohmann::json outcome = {{"ok", false}, {"failures", {"no report within the time limit"}}};
  bool done = false;
  std::unique_ptr<platform::WindowShell> shell;
  shell = platform::MakeWindowShell(
      settings, files, [&](std::string name, std::string arguments, platform::BridgeReply reply) {
        if (name == "__result") {
          const std::lock_guard lock(mutex);
          outcome = nlohmann::json::parse(arguments, nullptr, false);
          done = true;
          reported.notify_all();
          shell->Quit();
        }
        reply(std::string("null"));
      });
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!reported.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) shell->Quit();
  });
  const Status ran = shell->Run({});
  {
    const std::lock_guard lock(mutex);
    done = true;
    reported.notify_all();
  }
  watchdog.join();
  if (!ran) return {{"ok", false}, {"failures", {ran.error().Text()}}};
  return outcome;
}

class PageTest : public testing::TestWithParam<std::string> {};

TEST_P(PageTest, BehavesAsScripted) {
  const nlohmann::json outcome = RunScenario(GetParam());
  ASSERT_TRUE(outcome.is_object()) << outcome;
  EXPECT_TRUE(outcome.value("ok", false)) << outcome["failures"].dump(2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PageTest,
                         testing::Values("pairing_claimed", "pairing_expired", "pairing_init_fails",
                                         "init_error", "two_quick_refreshes", "session_expired",
                                         "connection_paths", "sync_success", "sync_failures", "sync_too_long",
                                         "log_caps", "diagnostics", "unpair_dialog"));

}  // namespace
}  // namespace brenvault::app
