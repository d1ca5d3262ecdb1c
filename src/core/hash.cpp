/*
 * Each one-shot function runs OpenSSL over the whole input and passes the raw digest bytes to one
 * helper that spells them as lower-case hex. The streaming code holds one context across calls:
 * the constructor prepares it for MD5, Update feeds it, and FinishHex closes it.
 */
#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace brenvault {
namespace {

std::string Hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size_t{length} * 2);
  for (unsigned i = 0; i < length; ++i) {
    // The high four bits go first, so byte 0x3f becomes "3f".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::string DigestHex(const EVP_MD* algorithm, std::string_view bytes) {
  // The buffer fits OpenSSL's largest digest; length reports the bytes really written, such as 32
  // for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr);
  return Hex(digest, length);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) { return DigestHex(EVP_sha256(), bytes); }

std::string Md5Hex(std::string_view bytes) { return DigestHex(EVP_md5(), bytes); }

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return Hex(digest, length);
}

void Md5Stream::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Md5Stream::Md5Stream() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr); }

void Md5Stream::Update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

std::string Md5Stream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // Finalising ends the computation, so no Update may follow it.
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  return Hex(digest, length);
}

}  // namespace brenvault
