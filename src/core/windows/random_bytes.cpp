// Randomness from Windows' system generator (CNG).
#include <windows.h>

#include "core/random.h"
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

namespace brenvault {

Result<std::string> RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      !BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                        static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Error("random source failed");
  }
  return bytes;
}

}  // namespace brenvault
