// Signing release manifests with a P-256 private key (PEM): the release pipeline's signing command and
// the cloud simulator's test releases share it. Never linked into the connector's programs.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "update/manifest.h"

namespace brenvault::releasesign {

class Signer {
 public:
  // The private key of a PEM file ("openssl ecparam -name prime256v1 -genkey -noout").
  [[nodiscard]] static Result<Signer> FromPemFile(const std::string& path);
  // A new key pair, never written anywhere (tests of keys the programs do or do not know).
  [[nodiscard]] static Result<Signer> Generate();
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  // The uncompressed point, 65 bytes.
  [[nodiscard]] const std::string& PublicKey() const { return public_key_; }
  // r || s of SHA-256(message).
  [[nodiscard]] Result<std::string> Sign(std::string_view message) const;
  // Sets the manifest's signature by this key under `key_id`, over its signed statement.
  [[nodiscard]] Status SignManifest(update::Manifest& manifest, const std::string& key_id) const;

 private:
  struct Key;
  explicit Signer(std::unique_ptr<Key> key, std::string public_key);
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

// The id the build gives its test key: "test-" and the first four bytes of the point's X, in hex.
std::string TestKeyID(std::string_view public_key);

}  // namespace brenvault::releasesign
