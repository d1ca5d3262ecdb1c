/*
 * Makes or loads a P-256 private key with OpenSSL and signs messages and release manifests with
 * it. Generate and FromPemFile both pass the key through PublicPoint, so a Signer exists only for
 * a key on that curve whose public point could be read. SignManifest builds the statement, has
 * Sign produce the raw signature and stores it in base64 in the manifest.
 */
#include "release_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "core/base64.h"
#include "core/text.h"
#include "update/release_signature.h"

namespace brenvault::releasesign {

// Owns the OpenSSL key. It is held by unique_ptr, so moving a Signer hands over the pointer and
// the key is freed once.
struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer(std::unique_ptr<Key> key, std::string public_key)
    : key_(std::move(key)), public_key_(std::move(public_key)) {}
// Defaulted here rather than in the header, where Key is still an incomplete type that unique_ptr
// could not delete.
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

namespace {

// Checks the curve, then reads the point: 65 bytes, a 0x04 marker followed by 32 bytes each of X
// and Y. A compressed point would be 33 bytes and is refused. A key with no group name, such as
// RSA, fails the first check.
Result<std::string> PublicPoint(EVP_PKEY* pkey, const std::string& what) {
  char group[64] = {};
  size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &group_length) !=
          1 ||
      std::string_view(group, group_length) != "prime256v1") {
    return Error(what + " is not a P-256 key");
  }
  unsigned char point[65];
  size_t point_length = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &point_length) !=
          1 ||
      point_length != sizeof(point)) {
    return Error("cannot read the public half of " + what);
  }
  return std::string(reinterpret_cast<const char*>(point), point_length);
}

}  // namespace

Result<Signer> Signer::Generate() {
  auto key = std::make_unique<Key>();
  key->pkey = EVP_EC_gen("P-256");
  if (key->pkey == nullptr) return Error("cannot make a P-256 key");
  auto point = PublicPoint(key->pkey, "the new key");
  if (!point) return point.error();
  return Signer(std::move(key), std::move(*point));
}

Result<Signer> Signer::FromPemFile(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return Error("cannot open the signing key " + Quote(path));
  auto key = std::make_unique<Key>();
  // With no callback given, OpenSSL's default one asks on the terminal for the passphrase of an
  // encrypted key.
  key->pkey = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
  if (key->pkey == nullptr) return Error(Quote(path) + " holds no private key in PEM");
  auto point = PublicPoint(key->pkey, Quote(path));
  if (!point) return point.error();
  return Signer(std::move(key), std::move(*point));
}

Result<std::string> Signer::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = 0;
  // The call with a null output only reports the largest size the DER signature can take; the
  // second call sets length to the size really written.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return Error("cannot sign");
  }
  std::string der(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Error("cannot sign");
  }
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate cursor.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), &ECDSA_SIG_free);
  if (!signature) return Error("cannot read the signature made");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER drops leading zeros, so r and s vary in length. Padding each to 32 bytes fixes the
  // boundary: a 31-byte r gets one zero byte in front, and s still starts at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + 32, 32) != 32) {
    return Error("cannot write the signature made");
  }
  return raw;
}

Status Signer::SignManifest(update::Manifest& manifest, const std::string& key_id) const {
  // The statement is taken from the manifest as it stands, so other fields must be final before
  // this call. On failure the manifest is left unchanged.
  auto raw = Sign(update::SignedStatement(manifest));
  if (!raw) return raw.error();
  manifest.signature = update::ManifestSignature{key_id, update::kSignatureAlgorithm, Base64Encode(*raw)};
  return Ok();
}

// Skips the point's 0x04 marker: an X starting 0a 1b 2c 3d gives "test-0a1b2c3d".
std::string TestKeyID(std::string_view public_key) { return "test-" + LowerHex(public_key.substr(1, 4)); }

}  // namespace brenvault::releasesign
