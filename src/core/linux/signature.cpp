/*
 * Verifies an ECDSA signature over P-256 with SHA-256 through OpenSSL's EVP calls. PublicKey turns
 * the raw point into an EVP_PKEY and DerSignature turns the raw r || s into DER; both results then
 * go to one digest-verify call with the message. The first step that fails ends the check with its
 * own Error. Lengths must be checked beforehand: DerSignature reads 64 bytes without looking at
 * the view's size.
 */
#include "core/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace brenvault {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Result<Pkey> PublicKey(std::string_view point) {
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return Error("cannot read P-256 keys");
  // An array rather than a literal, since the constructor takes a char*; the length 0 makes
  // OpenSSL measure the string itself.
  char group[] = "prime256v1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_octet_string(
                                   OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
                               OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return Error("the public key is not a point on P-256");
  }
  return Pkey(key);
}

// OpenSSL checks DER; the signature travels as r || s.
Result<std::string> DerSignature(std::string_view raw) {
  EcdsaSig signature(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(Bytes(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(Bytes(raw) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so the failure path frees
  // them by hand; BN_free ignores null.
  if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Error("cannot read the signature");
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is copied and then released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) return Error("cannot read the signature");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

Status VerifyP256SignatureOfShape(std::string_view public_key, std::string_view message,
                                  std::string_view signature) {
  auto key = PublicKey(public_key);
  if (!key) return key.error();
  auto der = DerSignature(signature);
  if (!der) return der.error();
  MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1) {
    return Error("cannot verify P-256 signatures");
  }
  // Only 1 means a match; 0 and negative results both end as the same Error.
  if (EVP_DigestVerify(context.get(), Bytes(*der), der->size(), Bytes(message), message.size()) != 1) {
    return Error("the signature does not match");
  }
  return Ok();
}

}  // namespace brenvault
