// Which releases this connector installs: a manifest signed by a release key the programs carry (never
// one the cloud or the network hands over), for its channel, not past its expiry, and newer than what
// is installed. Each component is then held to the size and digest the signature covers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time_text.h"
#include "update/manifest.h"

namespace brenvault::update {

inline constexpr char kSignatureAlgorithm[] = "ecdsa-p256-sha256";

enum class ReleaseKeyRole { kCurrent, kNext, kRetired };

struct ReleaseKey {
  std::string id;
  ReleaseKeyRole role = ReleaseKeyRole::kCurrent;
  std::string public_key;  // the uncompressed P-256 point, 65 bytes
};

// What a release is checked against: the keys, and the earliest time the machine's clock may show.
struct ReleaseTrust {
  std::vector<ReleaseKey> keys;
  SystemTime not_before{};
};

// The keys compiled into this build, and the day it was built.
const ReleaseTrust& BuiltInReleaseTrust();

// The exact text a release key signs: the version, channel, expiry, whether it is required, the
// changelog's digest and each component's name, version, size and checksum, one per line, each value
// quoted so no value can pose as another line. The download addresses are not in it: where the bytes
// come from does not matter once their size and digest are the signed ones.
std::string SignedStatement(const Manifest& manifest);

struct ReleaseCheck {
  const ReleaseTrust* trust = nullptr;
  SystemTime now{};
  std::string channel;            // the installed channel ("stable")
  std::string installed_version;  // a release not newer than this is refused
};

// The id of the key that signed the manifest, or why it is refused (worded for the log and status).
[[nodiscard]] Result<std::string> VerifyRelease(const Manifest& manifest, const ReleaseCheck& check);

}  // namespace brenvault::update
