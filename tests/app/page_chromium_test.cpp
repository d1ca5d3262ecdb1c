// The page's layout, focus and accessibility scenarios again in headless Chromium, the engine the
// Windows app's WebView2 is made of: the same page, the same fake bridge, its outcome read from the
// DOM the engine leaves once its timers have run.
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

// The scenario's outcome as the fake bridge left it in #__result, or what the engine showed instead.
nlohmann::json RunScenario(const std::string& scenario) {
  const std::string command = "'" + Chromium() +
                              "' --headless --no-sandbox --disable-gpu --window-size=400,700 "
                              "--virtual-time-budget=20000 --dump-dom "
                              "'file://" BRENVAULT_CHROMIUM_PAGE_DIR "/index.html?scenario=" +
                              scenario + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string page;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    page.append(buffer.data(), read);
  const std::string open = "<pre id=\"__result\">";
  const auto begin = page.find(open);
  const auto end = page.find("</pre>", begin);
  if (begin == std::string::npos || end == std::string::npos)
    return {{"ok", false}, {"page", page.substr(0, 2000)}};
  std::string text = page.substr(begin + open.size(), end - begin - open.size());
  // The DOM dump escapes what HTML would read as markup.
  for (const auto& [entity, character] :
       {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + character.size()))
      text.replace(at, entity.size(), character);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

class PageInChromiumTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageInChromiumTest, BehavesAsScripted) {
  ASSERT_FALSE(Chromium().empty()) << "no headless Chromium: scripts/setup installs chromium-headless-shell";
  const nlohmann::json outcome = RunScenario(GetParam());
  ASSERT_TRUE(outcome.is_object()) << outcome;
  EXPECT_TRUE(outcome.value("ok", false)) << outcome.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PageInChromiumTest,
                         testing::Values("zoomed", "zoomed_pairing", "unpair_dialog",
                                         "unpair_while_dialog_open", "port_field", "typefaces",
                                         "keyboard_and_names", "accessibility_pairing",
                                         "accessibility_main"));

}  // namespace
