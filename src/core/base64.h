// Standard Base64 with padding.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault {

std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace brenvault
