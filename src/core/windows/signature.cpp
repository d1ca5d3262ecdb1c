// P-256 signatures on Windows' CNG (bcrypt), which has ECDSA over that curve built in.
#include "core/signature.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <string>

#include "core/hash.h"
#include "core/text.h"

namespace brenvault {
namespace {

class AlgorithmHandle {
 public:
  AlgorithmHandle() = default;
  AlgorithmHandle(const AlgorithmHandle&) = delete;
  AlgorithmHandle& operator=(const AlgorithmHandle&) = delete;
  ~AlgorithmHandle() {
    if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE* Out() { return &handle_; }
  [[nodiscard]] BCRYPT_ALG_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (handle_ != nullptr) ::BCryptDestroyKey(handle_);
  }
  BCRYPT_KEY_HANDLE* Out() { return &handle_; }
  [[nodiscard]] BCRYPT_KEY_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

PUCHAR Bytes(std::string& bytes) { return reinterpret_cast<PUCHAR>(bytes.data()); }

std::string HexStatus(NTSTATUS status) {
  return FormatPrintf("0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(status)));
}

}  // namespace

Status VerifyP256Signature(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  if (public_key.size() != kP256PublicKeyBytes) return Error("the public key is not 65 bytes");
  if (signature.size() != kP256SignatureBytes) {
    return Error("the signature is " + std::to_string(signature.size()) + " bytes, not 64");
  }
  if (public_key[0] != '\x04') return Error("the public key is not an uncompressed P-256 point");
  AlgorithmHandle algorithm;
  if (NTSTATUS opened =
          ::BCryptOpenAlgorithmProvider(algorithm.Out(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
      !BCRYPT_SUCCESS(opened)) {
    return Error("cannot verify P-256 signatures (" + HexStatus(opened) + ")");
  }
  // The key blob: its header, then X and Y.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::string blob(reinterpret_cast<const char*>(&header), sizeof(header));
  blob.append(public_key.substr(1));
  KeyHandle key;
  if (NTSTATUS imported = ::BCryptImportKeyPair(algorithm.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.Out(),
                                                Bytes(blob), static_cast<ULONG>(blob.size()), 0);
      !BCRYPT_SUCCESS(imported)) {
    return Error("the public key is not a point on P-256 (" + HexStatus(imported) + ")");
  }
  std::string digest = DecodeHex(Sha256Hex(message)).value_or("");
  std::string raw(signature);
  const NTSTATUS verified =
      ::BCryptVerifySignature(key.Get(), nullptr, Bytes(digest), static_cast<ULONG>(digest.size()),
                              Bytes(raw), static_cast<ULONG>(raw.size()), 0);
  if (!BCRYPT_SUCCESS(verified)) return Error("the signature does not match");
  return Ok();
}

}  // namespace brenvault
