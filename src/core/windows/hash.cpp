// Digests on Windows' CNG (bcrypt): the system's own SHA-256, MD5 and HMAC.
#include "core/hash.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/text.h"

namespace brenvault {
namespace {

// A digest that cannot be computed leaves nothing sensible to return; the system's own algorithms
// failing means the process is broken.
void Check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

BCRYPT_ALG_HANDLE OpenProvider(const wchar_t* algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  Check(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags));
  return handle;
}

// Provider handles may be used from any number of threads at once; opened once, kept for the process.
struct Providers {
  BCRYPT_ALG_HANDLE sha256 = OpenProvider(BCRYPT_SHA256_ALGORITHM, 0);
  BCRYPT_ALG_HANDLE md5 = OpenProvider(BCRYPT_MD5_ALGORITHM, 0);
  BCRYPT_ALG_HANDLE hmac_sha256 = OpenProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
};

const Providers& Algorithms() {
  static const Providers providers;
  return providers;
}

PUCHAR Bytes(std::string_view bytes) { return reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())); }

void HashData(BCRYPT_HASH_HANDLE hash, std::string_view bytes) {
  // BCryptHashData takes a ULONG length: very large parts go in pieces.
  while (!bytes.empty()) {
    const size_t part = std::min<size_t>(bytes.size(), 1U << 30);
    Check(::BCryptHashData(hash, Bytes(bytes), static_cast<ULONG>(part), 0));
    bytes.remove_prefix(part);
  }
}

BCRYPT_HASH_HANDLE CreateHash(BCRYPT_ALG_HANDLE algorithm, std::string_view key = {}) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  Check(::BCryptCreateHash(algorithm, &hash, nullptr, 0, key.empty() ? nullptr : Bytes(key),
                           static_cast<ULONG>(key.size()), 0));
  return hash;
}

std::string FinishHex(BCRYPT_HASH_HANDLE hash, ULONG length) {
  unsigned char digest[32];
  Check(::BCryptFinishHash(hash, digest, length, 0));
  ::BCryptDestroyHash(hash);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string Digest(BCRYPT_ALG_HANDLE algorithm, ULONG length, std::string_view key, std::string_view bytes) {
  BCRYPT_HASH_HANDLE hash = CreateHash(algorithm, key);
  HashData(hash, bytes);
  return FinishHex(hash, length);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) { return Digest(Algorithms().sha256, 32, {}, bytes); }

std::string Md5Hex(std::string_view bytes) { return Digest(Algorithms().md5, 16, {}, bytes); }

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  return Digest(Algorithms().hmac_sha256, 32, key, message);
}

struct DigestStream::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG length = 0;
};

void DigestStream::Free::operator()(State* state) const {
  if (state->hash != nullptr) ::BCryptDestroyHash(state->hash);
  delete state;  // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's deleter
}

DigestStream::DigestStream(DigestAlgorithm algorithm) : state_(new State) {
  const bool md5 = algorithm == DigestAlgorithm::kMd5;
  state_->hash = CreateHash(md5 ? Algorithms().md5 : Algorithms().sha256);
  state_->length = md5 ? 16 : 32;
}

void DigestStream::Update(std::string_view bytes) { HashData(state_->hash, bytes); }

std::string DigestStream::FinishHex() {
  return brenvault::FinishHex(std::exchange(state_->hash, nullptr), state_->length);
}

}  // namespace brenvault
