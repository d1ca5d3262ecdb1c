// Randomness from the operating system's cryptographic source.
#pragma once

#include <string>

#include "core/result.h"

namespace brenvault {

[[nodiscard]] Result<std::string> RandomBytes(size_t count);
// n characters of A-Z0-9 (each byte modulo 36); "FALLBK" when the random source fails.
std::string RandomString(size_t count);

}  // namespace brenvault
