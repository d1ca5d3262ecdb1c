// Randomness from OpenSSL's generator, seeded by the operating system.
#include <openssl/rand.h>

#include "core/random.h"

namespace brenvault {

Result<std::string> RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Error("random source failed");
  }
  return bytes;
}

}  // namespace brenvault
