// The page's layout, focus and accessibility scenarios again in headless Chromium, the engine the
// Windows app's WebView2 is made of: the same page, the same fake bridge, its outcome read from the
// DOM the engine leaves once its timers have run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "headless_chromium.h"

namespace {

// The scenario's outcome as the fake bridge left it in #__result, or what the engine showed instead.
nlohmann::json RunScenario(const std::string& scenario, const std::string& window = "--window-size=400,700") {
  const std::string page =
      brenvault::testing::DumpDom("file://" BRENVAULT_CHROMIUM_PAGE_DIR "/index.html?scenario=" + scenario,
                                  /*budget_ms=*/20000, window);
  const auto result = brenvault::testing::PreText(page, "__result");
  if (!result) return {{"ok", false}, {"page", page.substr(0, 2000)}};
  return nlohmann::json::parse(*result, nullptr, false);
}

class PageInChromiumTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageInChromiumTest, BehavesAsScripted) {
  ASSERT_FALSE(brenvault::testing::HeadlessChromium().empty())
      << "no headless Chromium: scripts/setup installs chromium-headless-shell";
  const nlohmann::json outcome = RunScenario(GetParam());
  ASSERT_TRUE(outcome.is_object()) << outcome;
  EXPECT_TRUE(outcome.value("ok", false)) << outcome.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PageInChromiumTest,
                         testing::Values("zoomed", "zoomed_pairing", "unpair_dialog",
                                         "unpair_while_dialog_open", "port_field", "typefaces",
                                         "keyboard_and_names", "accessibility_pairing",
                                         "accessibility_main"));

// 300 % as WebView2 draws it: the 400 x 700 window is 133 x 233 CSS pixels at three device pixels each.
class PageInChromiumAt300PercentTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageInChromiumAt300PercentTest, IsWhole) {
  ASSERT_FALSE(brenvault::testing::HeadlessChromium().empty())
      << "no headless Chromium: scripts/setup installs chromium-headless-shell";
  const nlohmann::json outcome = RunScenario(std::string(GetParam()) + "&zooms=1",
                                             "--window-size=133,233 --force-device-scale-factor=3");
  ASSERT_TRUE(outcome.is_object()) << outcome;
  EXPECT_TRUE(outcome.value("ok", false)) << outcome.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Views, PageInChromiumAt300PercentTest, testing::Values("zoomed", "zoomed_pairing"));

}  // namespace
