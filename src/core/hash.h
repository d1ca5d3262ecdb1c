// Digests as lower-case hex: SHA-256, MD5, HMAC-SHA256.
#pragma once

#include <string>
#include <string_view>

namespace brenvault {

std::string Sha256Hex(std::string_view bytes);
std::string Md5Hex(std::string_view bytes);
std::string HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace brenvault
