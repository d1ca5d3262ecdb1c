// The page's background colour, read from its own style sheet: the window paints it before the page
// does (and instead of it, when no web view can run), so the first frame is already the page's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/embedded_file.h"

namespace brenvault::app {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Colour&) const = default;
};

// The colour the style sheet gives "--page" ("--page: #0e0e0e;"), or nothing when it names none.
std::optional<Colour> PageBackground(std::string_view css);
// The same, from the page's embedded "app.css".
std::optional<Colour> PageBackground(std::span<const platform::EmbeddedFile> files);

}  // namespace brenvault::app
