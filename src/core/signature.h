// Verifying an ECDSA signature over P-256 with SHA-256: the release key's algorithm, chosen because
// both systems have it built in (OpenSSL on Linux, CNG on Windows, which has no Ed25519).
#pragma once

#include <string_view>

#include "core/result.h"

namespace brenvault {

inline constexpr size_t kP256PublicKeyBytes = 65;  // 0x04, then X and Y, 32 bytes each
inline constexpr size_t kP256SignatureBytes = 64;  // r and s, 32 bytes each, big-endian

// Ok when `signature` (r || s) is `public_key`'s signature of SHA-256(`message`). A key or signature
// of the wrong length or not on the curve is an error, as is a signature that does not match.
[[nodiscard]] Status VerifyP256Signature(std::string_view public_key, std::string_view message,
                                         std::string_view signature);

// The system's check of a key and signature whose lengths and point form are already checked (each
// backend defines it).
[[nodiscard]] Status VerifyP256SignatureOfShape(std::string_view public_key, std::string_view message,
                                                std::string_view signature);

}  // namespace brenvault
