// Release version order: one strict grammar, "MAJOR.MINOR.PATCH" with an optional "-PRERELEASE" (dot
// separated identifiers of letters, digits and hyphens), an optional leading "v", and the order
// Semantic Versioning gives (a pre-release orders below its release: 2.0.0-rc1 < 2.0.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvault::update {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty for a release
};

// The version `text` names, or nothing when it does not follow the grammar (numbers with leading
// zeros, missing or extra parts, build metadata, anything else).
std::optional<Version> ParseVersion(std::string_view text);

// Negative, zero or positive as `a` orders below, equal to or above `b`.
int CompareVersions(const Version& a, const Version& b);

// True exactly when both follow the grammar and `candidate` orders strictly above `current`: a text
// that does not read is never newer, so it is never offered or installed.
bool IsNewer(std::string_view candidate, std::string_view current);

}  // namespace brenvault::update
