// The self-update records: the release manifest the cloud publishes and the pending update command
// the check leaves for the updater program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault::update {

struct Component {
  std::string version;
  std::string url;
  std::string checksum;  // "sha256:" and 64 lower-case hex digits
  int64_t size = 0;
};

struct ManifestComponents {
  Component service;
  Component app;
};

// Who vouches for a manifest: the release key's name and its signature of the manifest's signed
// statement (update/release_signature.h).
struct ManifestSignature {
  std::string key_id;
  std::string algorithm;  // "ecdsa-p256-sha256"
  std::string value;      // Base64 of r || s
};

struct Manifest {
  std::string version;
  std::optional<std::string> release_date;  // RFC 3339 as received, or null
  bool required = false;
  ManifestComponents components;
  std::string changelog;
  std::string channel;  // the release channel it was signed for; "" when unsigned
  std::string expires;  // RFC 3339: a signed manifest is refused after it; "" when unsigned
  std::optional<ManifestSignature> signature;
};

struct UpdateCommand {
  Manifest manifest;
  std::string current_version;
};

// Member names match regardless of letter case and unknown members are ignored; a member of the
// wrong type, or a release date that is neither RFC 3339 nor null, makes the manifest invalid.
[[nodiscard]] Result<Manifest> DecodeManifest(std::string_view body);
[[nodiscard]] Result<UpdateCommand> DecodeUpdateCommand(std::string_view body);
// Compact JSON, no trailing line feed.
[[nodiscard]] Result<std::string> EncodeUpdateCommand(const UpdateCommand& command);
[[nodiscard]] Result<std::string> EncodeManifest(const Manifest& manifest);

}  // namespace brenvault::update
