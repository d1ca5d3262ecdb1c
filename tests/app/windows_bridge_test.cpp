// The Windows app's bridge script (chrome.webview messages) in headless Chromium, the engine WebView2
// is made of, against a stub of chrome.webview: calls and their answers, errors, answers out of order,
// stray messages, and a page without the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "headless_chromium.h"

namespace {

// The page's outcome as the engine left it in #results once its timers had run.
nlohmann::json RunPage(const std::string& query) {
  const std::string page = brenvault::testing::DumpDom(
      "file://" BRENVAULT_BRIDGE_PAGE_DIR "/index.html" + query, /*budget_ms=*/10000);
  const auto results = brenvault::testing::PreText(page, "results");
  if (!results) return {{"page", page}};
  return nlohmann::json::parse(*results, nullptr, false);
}

TEST(WindowsBridgeTest, RunsInChromiumAgainstAStubOfTheWebView) {
  ASSERT_FALSE(brenvault::testing::HeadlessChromium().empty())
      << "no headless Chromium: scripts/setup installs chromium-headless-shell";
  for (const char* query : {"", "?nobridge"}) {
    SCOPED_TRACE(query);
    const nlohmann::json outcome = RunPage(query);
    ASSERT_TRUE(outcome.value("done", false)) << outcome.dump(2);
    ASSERT_FALSE(outcome["results"].empty());
    for (const auto& result : outcome["results"]) {
      EXPECT_TRUE(result["ok"].get<bool>()) << result["name"] << ": " << result["detail"];
    }
  }
}

}  // namespace
