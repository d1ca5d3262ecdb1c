// P-256 signatures on Windows' CNG (bcrypt), which has ECDSA over that curve built in.
#include "core/signature.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <string>

#include "core/hash.h"
#include "core/text.h"
#include "core/unique_native.h"

namespace brenvault {
namespace {

// Lets UniqueNative close the provider on every return path. A failure to close is dropped, since
// it cannot change a verdict already reached.
struct AlgorithmKind {
  using Value = BCRYPT_ALG_HANDLE;
  static constexpr Value kNone = nullptr;
  static bool IsOpen(Value value) { return value != nullptr; }
  static Status Close(Value value, const std::string& /*what*/) {
    (void)::BCryptCloseAlgorithmProvider(value, 0);
    return Ok();
  }
};

struct KeyKind {
  using Value = BCRYPT_KEY_HANDLE;
  static constexpr Value kNone = nullptr;
  static bool IsOpen(Value value) { return value != nullptr; }
  static Status Close(Value value, const std::string& /*what*/) {
    (void)::BCryptDestroyKey(value);
    return Ok();
  }
};

PUCHAR Bytes(std::string& bytes) { return reinterpret_cast<PUCHAR>(bytes.data()); }

std::string HexStatus(NTSTATUS status) {
  // NTSTATUS is signed; going through ULONG keeps its 32 bits, so -1 prints as 0xFFFFFFFF.
  return FormatPrintf("0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
}

}  // namespace

// The caller must have checked the shapes: public_key is one leading byte, then X and Y of 32
// bytes each, and an empty key would make substr throw. The signature goes to CNG as it is, which
// expects r and s side by side, not DER.
Status VerifyP256SignatureOfShape(std::string_view public_key, std::string_view message,
                                  std::string_view signature) {
  BCRYPT_ALG_HANDLE opened_algorithm = nullptr;
  if (NTSTATUS opened =
          ::BCryptOpenAlgorithmProvider(&opened_algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
      !BCRYPT_SUCCESS(opened)) {
    return Error("cannot verify P-256 signatures (" + HexStatus(opened) + ")");
  }
  // Declared before the key, so it is destroyed after it: the key goes first, then its provider.
  const UniqueNative<AlgorithmKind> algorithm(opened_algorithm);
  // The key blob: its header, then X and Y.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::string blob(reinterpret_cast<const char*>(&header), sizeof(header));
  // Drops the leading byte, which CNG's blob has no place for: an 8-byte header and 64 bytes of
  // coordinates make 72.
  blob.append(public_key.substr(1));
  BCRYPT_KEY_HANDLE imported_key = nullptr;
  if (NTSTATUS imported =
          ::BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &imported_key, Bytes(blob),
                                static_cast<ULONG>(blob.size()), 0);
      !BCRYPT_SUCCESS(imported)) {
    return Error("the public key is not a point on P-256 (" + HexStatus(imported) + ")");
  }
  const UniqueNative<KeyKind> key(imported_key);
  // CNG verifies a digest, not the message, and wants raw bytes: the 64 hex characters become 32.
  std::string digest = DecodeHex(Sha256Hex(message)).value_or("");
  std::string raw(signature);
  const NTSTATUS verified =
      ::BCryptVerifySignature(key.get(), nullptr, Bytes(digest), static_cast<ULONG>(digest.size()),
                              Bytes(raw), static_cast<ULONG>(raw.size()), 0);
  // Any failing status ends here, so success is the only way to Ok.
  if (!BCRYPT_SUCCESS(verified)) return Error("the signature does not match");
  return Ok();
}

}  // namespace brenvault
