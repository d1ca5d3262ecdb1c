// The Windows app's bridge script (chrome.webview messages) in headless Chromium, the engine WebView2
// is made of, against a stub of chrome.webview: calls and their answers, errors, answers out of order,
// stray messages, and a page without the bridge.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string Chromium() {
  if (const char* chosen = std::getenv("BRENVAULT_CHROMIUM")) return chosen;
  for (const char* name : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"}) {
    if (FILE* file = std::fopen(name, "rb")) {
      static_cast<void>(std::fclose(file));
      return name;
    }
  }
  return {};
}

// The page's outcome as the engine left it in #results once its timers had run.
nlohmann::json RunPage(const std::string& query) {
  const std::string command =
      "'" + Chromium() +
      "' --headless --no-sandbox --disable-gpu --virtual-time-budget=10000 --dump-dom "
      "'file://" BRENVAULT_BRIDGE_PAGE_DIR "/index.html" +
      query + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string page;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    page.append(buffer.data(), read);
  const std::string open = "<pre id=\"results\">";
  const auto begin = page.find(open);
  const auto end = page.find("</pre>", begin);
  if (begin == std::string::npos || end == std::string::npos) return {{"page", page}};
  return nlohmann::json::parse(page.substr(begin + open.size(), end - begin - open.size()), nullptr, false);
}

TEST(WindowsBridgeTest, RunsInChromiumAgainstAStubOfTheWebView) {
  ASSERT_FALSE(Chromium().empty()) << "no headless Chromium: scripts/setup installs chromium-headless-shell";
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
