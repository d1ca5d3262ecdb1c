/*
 * One-shot digests and the keyed HMAC hand their raw bytes to LowerHex for the final text.
 * DigestStream does the same for input in parts: its constructor sets up an OpenSSL context,
 * Update feeds it and FinishHex closes it, in that order.
 */
#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/text.h"

namespace brenvault {
namespace {

std::string DigestHex(const EVP_MD* algorithm, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) { return DigestHex(EVP_sha256(), bytes); }

std::string Md5Hex(std::string_view bytes) { return DigestHex(EVP_md5(), bytes); }

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // HMAC takes the key length as an int, so the key's size must fit in one.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The struct has no destructor of its own, so the context is released by Free.
struct DigestStream::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
};

void DigestStream::Free::operator()(State* state) const {
  // The context goes first, because its pointer is stored in the state deleted next.
  EVP_MD_CTX_free(state->context);
  delete state;  // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's deleter
}

DigestStream::DigestStream(DigestAlgorithm algorithm) : state_(new State) {
  // Everything other than kMd5 selects SHA-256, so a new enum value needs its own case here.
  EVP_DigestInit_ex(state_->context, algorithm == DigestAlgorithm::kMd5 ? EVP_md5() : EVP_sha256(), nullptr);
}

void DigestStream::Update(std::string_view bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string DigestStream::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // The context is finalised here, so a stream gives its digest once and takes no more bytes.
  EVP_DigestFinal_ex(state_->context, digest, &length);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace brenvault
