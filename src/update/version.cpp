/*
 * Compares two release versions by splitting each into three whole numbers and ordering the
 * triples from left to right.
 */
#include "update/version.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace brenvault::update {
namespace {

// The whole part has to be a number. "3-beta" stops at the hyphen and gives 0, as does a number
// too large for 64 bits.
int64_t ReadPart(std::string_view part) {
  int64_t value = 0;
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size() || part.empty()) return 0;
  return value;
}

std::array<int64_t, 3> Parts(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<int64_t, 3> parts{};
  for (size_t index = 0; index < parts.size(); ++index) {
    const size_t dot = text.find('.');
    parts[index] = ReadPart(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

// Arrays compare element by element, so "1.10.0" beats "1.9.9" because 10 > 9 settles it before
// the last part is looked at.
bool IsNewer(std::string_view candidate, std::string_view current) {
  return Parts(candidate) > Parts(current);
}

}  // namespace brenvault::update
