// The window's colour comes from the page's own style sheet: the one the app embeds reads, and a sheet
// that names no colour gives none.
#include "app/page_colour.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace brenvault::app {
namespace {

TEST(PageColourTest, TheShippedStyleSheetNamesThePagesColour) {
  const std::string css =
      testing::ReadFileOrEmpty(std::string(BRENVAULT_FIXTURES_DIR) + "/../../apps/app/frontend/app.css");
  ASSERT_FALSE(css.empty());
  const auto colour = PageBackground(css);
  ASSERT_TRUE(colour.has_value());
  // The body is painted with the same variable, so the window's first frames are the page's colour.
  EXPECT_NE(css.find("html, body { margin: 0; background: var(--page);"), std::string::npos);
}

TEST(PageColourTest, ReadsTheVariableAndNothingElse) {
  const struct {
    const char* css;
    std::optional<Colour> colour;
  } cases[] = {
      {":root { --page: #0e0e0e; --card: #161616; }", Colour{14, 14, 14}},
      {":root{--page:#1A1F36}", Colour{26, 31, 54}},
      {":root { --card: #161616; }", std::nullopt},
      {":root { --page: navy; }", std::nullopt},
      {":root { --page: #0e0; }", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PageBackground(c.css), c.colour) << c.css;
}

}  // namespace
}  // namespace brenvault::app
