// Digests as lower-case hex: SHA-256, MD5, HMAC-SHA256.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brenvault {

std::string Sha256Hex(std::string_view bytes);
std::string Md5Hex(std::string_view bytes);
std::string HmacSha256Hex(std::string_view key, std::string_view message);

enum class DigestAlgorithm { kMd5, kSha256 };

// A digest of bytes that arrive in parts: the same as Md5Hex or Sha256Hex of them joined.
class DigestStream {
 public:
  explicit DigestStream(DigestAlgorithm algorithm);
  void Update(std::string_view bytes);
  [[nodiscard]] std::string FinishHex();

 private:
  // The digest library's running state (each backend defines it).
  struct State;
  struct Free {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, Free> state_;
};

class Md5Stream : public DigestStream {
 public:
  Md5Stream() : DigestStream(DigestAlgorithm::kMd5) {}
};

}  // namespace brenvault
