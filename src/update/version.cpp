/*
 * Parses and orders version texts of the form MAJOR.MINOR.PATCH with an optional pre-release.
 * ParseVersion splits the text and refuses it whole if any part is malformed; CompareVersions
 * orders two parsed versions, numbers first and then the pre-release identifiers. IsNewer joins
 * the two for callers that hold plain text.
 */
#include "update/version.h"

#include <charconv>

namespace brenvault::update {
namespace {

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number part: digits, without a leading zero unless it is 0 itself.
std::optional<uint64_t> NumberPart(std::string_view text) {
  if (!IsDigits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too large for 64 bits end here: 18446744073709551616 is refused, not wrapped round to
  // 0.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  // A numeric identifier has no leading zero either.
  return !IsDigits(text) || text.size() == 1 || text.front() != '0';
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers rely on this to refuse stray dots. The parts are views into the caller's text.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Numeric identifiers are compared as text, so their length has no 64-bit limit: "9" is below "10"
// by size, and "19" below "21" by its digits. Only the sign of the result counts.
int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_number = IsDigits(a);
  const bool b_number = IsDigits(b);
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros: longer is larger
    return a.compare(b);
  }
  if (a_number != b_number) return a_number ? -1 : 1;  // numbers order below words
  return a.compare(b);
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version version;
  // The first dash starts the pre-release and later ones belong to it: "1.2.3-rc-1.4" has the
  // identifiers "rc-1" and "4". A bare "1.2.3-" yields one empty identifier and is refused.
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (const std::string_view identifier : Split(text.substr(dash + 1), '.')) {
      if (!IsIdentifier(identifier)) return std::nullopt;
      version.prerelease.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = Split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = NumberPart(numbers[0]);
  const auto minor = NumberPart(numbers[1]);
  const auto patch = NumberPart(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int CompareVersions(const Version& a, const Version& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;  // the release orders above its pre-releases
  }
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (const int order = CompareIdentifiers(a.prerelease[i], b.prerelease[i]); order != 0) {
      return order < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are equal here, so the longer list is higher: 1.2.0-rc is below
  // 1.2.0-rc.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

// False when either text does not parse, so false does not mean that the candidate is older or
// equal.
bool IsNewer(std::string_view candidate, std::string_view current) {
  const auto a = ParseVersion(candidate);
  const auto b = ParseVersion(current);
  return a && b && CompareVersions(*a, *b) > 0;
}

}  // namespace brenvault::update
