// Linux data protection: AES-256-GCM under a key derived from the machine identifier.
//
// Blob layout: "BVP1" | 12-byte nonce | ciphertext | 16-byte tag. The header is authenticated too,
// so a blob of another version or a truncated one fails instead of decrypting to garbage.
#include "platform/data_protection.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

#include "core/random.h"

namespace brenvault::platform {
namespace {

constexpr std::string_view kMagic = "BVP1";
// Hashed into every key: changing this text changes the key for a given machine, and blobs written
// earlier no longer decrypt.
constexpr std::string_view kApplicationID = "brenvault-connector/data-protection/v1";
// OpenSSL's default nonce length for GCM, which is why neither direction sets a length on the
// context.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, 32>;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// HMAC-SHA256 keyed with the machine identifier over kApplicationID. Its 32-byte output fills Key
// exactly, the size AES-256 takes. The same identifier gives the same key again, so no key has to
// be stored.
Key DeriveKey(std::string_view machine_id) {
  Key key{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), machine_id.data(), static_cast<int>(machine_id.size()), Bytes(kApplicationID),
       kApplicationID.size(), key.data(), &length);
  return key;
}

class MachineKeyProtector final : public DataProtector {
 public:
  explicit MachineKeyProtector(Key key) : key_(key) {}

  // Each call draws a new nonce, so equal plaintexts give different blobs. GCM loses its secrecy
  // and its authentication if a nonce repeats under one key.
  Result<std::string> Protect(std::string_view plain) const override {
    auto nonce = RandomBytes(kNonceSize);
    if (!nonce) return nonce.error().Wrap("generate nonce");
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return Error("cipher context unavailable");

    std::string blob(kMagic);
    blob += *nonce;
    // For a 5-byte plaintext the body starts at 4 + 12 = 16 and the blob grows to 37 bytes:
    // ciphertext at 16 to 20, tag at 21 to 36.
    const size_t body_start = blob.size();
    blob.resize(body_start + plain.size() + kTagSize);
    int length = 0;
    // The update with a null output feeds kMagic as authenticated data and has to come before the
    // plaintext. The tag exists only once EncryptFinal has run, so it is fetched last.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_.data(), Bytes(*nonce)) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, Bytes(kMagic), static_cast<int>(kMagic.size())) !=
            1 ||
        EVP_EncryptUpdate(context.get(), Bytes(blob) + body_start, &length, Bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), Bytes(blob) + body_start + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            Bytes(blob) + body_start + plain.size()) != 1) {
      return Error("encryption failed");
    }
    return blob;
  }

  Result<std::string> Unprotect(std::string_view blob) const override {
    // The size test comes first so that the subtractions below cannot wrap. A blob of exactly 32
    // bytes passes: it is an empty plaintext, with header, nonce and tag only.
    if (blob.size() < kMagic.size() + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic) {
      return Error("not a protected blob", ErrorCode::kInvalidInput);
    }
    const std::string_view nonce = blob.substr(kMagic.size(), kNonceSize);
    // What lies between nonce and tag: a 37-byte blob leaves 37 - 4 - 12 - 16 = 5 bytes.
    const std::string_view body =
        blob.substr(kMagic.size() + kNonceSize, blob.size() - kMagic.size() - kNonceSize - kTagSize);
    // Copied because the ctrl call takes a non-const pointer.
    std::string tag(blob.substr(blob.size() - kTagSize));
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return Error("cipher context unavailable");

    std::string plain(body.size(), '\0');
    int length = 0;
    // Mirrors the order in Protect, with the same kMagic as authenticated data. The expected tag
    // must be set before DecryptFinal, which compares it; until that succeeds, the bytes in
    // `plain` are unverified and must not be returned.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_.data(), Bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, Bytes(kMagic), static_cast<int>(kMagic.size())) !=
            1 ||
        EVP_DecryptUpdate(context.get(), Bytes(plain), &length, Bytes(body), static_cast<int>(body.size())) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), Bytes(plain) + length, &length) != 1) {
      // Another machine's key and changed bytes both show up as a tag mismatch, so the message
      // names both.
      return Error("the data was not protected on this machine or was altered", ErrorCode::kInvalidInput);
    }
    return plain;
  }

 private:
  Key key_;
};

}  // namespace

DataProtectionNames MachineDataProtectionNames() {
  return {"Machine-key encryption", "Machine-key decryption"};
}

std::shared_ptr<const DataProtector> DataProtectorForMachine(const std::string& machine_id) {
  return std::make_shared<MachineKeyProtector>(DeriveKey(machine_id));
}

}  // namespace brenvault::platform
