#include "app/page_colour.h"

#include <charconv>

namespace brenvault::app {

std::optional<Colour> PageBackground(std::string_view css) {
  constexpr std::string_view kName = "--page:";
  const size_t at = css.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = css.substr(at + kName.size());
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  if (value.size() < 7 || value[0] != '#') return std::nullopt;
  unsigned rgb = 0;
  const char* digits = value.data() + 1;
  const auto read = std::from_chars(digits, digits + 6, rgb, 16);
  if (read.ptr != digits + 6) return std::nullopt;
  return Colour{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>((rgb >> 8) & 0xff),
                static_cast<std::uint8_t>(rgb & 0xff)};
}

std::optional<Colour> PageBackground(std::span<const platform::EmbeddedFile> files) {
  for (const platform::EmbeddedFile& file : files) {
    if (file.path != "app.css") continue;
    return PageBackground(
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
  }
  return std::nullopt;
}

}  // namespace brenvault::app
