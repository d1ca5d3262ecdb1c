#include "core/random.h"

#include <openssl/rand.h>

namespace brenvault {

Result<std::string> RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Error("random source failed");
  }
  return bytes;
}

std::string RandomString(size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = RandomBytes(count);
  if (!bytes) return "FALLBK";
  std::string text;
  text.reserve(count);
  for (const char b : *bytes) text += kAlphabet[static_cast<unsigned char>(b) % 36];
  return text;
}

}  // namespace brenvault
