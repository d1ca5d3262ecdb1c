// Release version order: major, minor, patch as whole numbers.
#pragma once

#include <string_view>

namespace brenvault::update {

// True exactly when `candidate` is a strictly higher version than `current`. One leading "v" is
// dropped; parts that are not numbers count as 0, missing parts as 0, parts after the third are
// ignored (so "1.2.3-beta" reads as 1.2.0 and "v1.2" equals "1.2.0").
bool IsNewer(std::string_view candidate, std::string_view current);

}  // namespace brenvault::update
