/*
 * Decides whether a release manifest may be installed, and returns the id of the key that vouches
 * for it. VerifyRelease picks a key from the trust by the id the manifest gives, rebuilds the
 * signed text from the manifest's own fields and checks the signature over it. The times, channel
 * and version are judged after that, so they rest on signed values. The trust is either the
 * caller's or the one built from the compiled key table.
 */
#include "update/release_signature.h"

#include "core/base64.h"
#include "core/hash.h"
#include "core/signature.h"
#include "core/text.h"
#include "update/release_keys.h"
#include "update/version.h"

namespace brenvault::update {
namespace {

ReleaseKeyRole RoleNamed(std::string_view role) {
  if (role == "next") return ReleaseKeyRole::kNext;
  if (role == "retired") return ReleaseKeyRole::kRetired;
  return ReleaseKeyRole::kCurrent;
}

// Reads the compiled key table up to the first row with a null id, which ends it. Retired keys are
// loaded too, so that VerifyRelease can tell a retired key from an unknown one.
ReleaseTrust CompiledTrust() {
  ReleaseTrust trust;
  for (const generated::ReleaseKeyRow& row : generated::kReleaseKeys) {
    if (row.id == nullptr) break;
    trust.keys.push_back({row.id, RoleNamed(row.role), DecodeHex(row.public_key_hex).value_or("")});
  }
  if (auto day = ParseRfc3339(generated::kBuildDay)) trust.not_before = *day;
  return trust;
}

// Appends one line for a component. This is signed text: a change to a word, a space or the order
// changes the bytes the signature covers.
void AddComponent(std::string& text, const char* name, const Component& component) {
  text += std::string("component ") + name + ": version " + Quote(component.version) + ", size " +
          std::to_string(component.size) + ", checksum " + Quote(component.checksum) + "\n";
}

// The result points into trust.keys, so it holds only while that vector is alive and unchanged.
// Ids match exactly, letter case included.
const ReleaseKey* FindKey(const ReleaseTrust& trust, std::string_view id) {
  for (const ReleaseKey& key : trust.keys) {
    if (key.id == id) return &key;
  }
  return nullptr;
}

constexpr auto kLongestValidity = std::chrono::days(365 + 31);

// Checks the clock first, because the expiry means nothing against a clock that runs behind the
// build day.
Status CheckTimes(const Manifest& manifest, const ReleaseCheck& check) {
  if (check.now < check.trust->not_before) {
    return Error("this machine's clock says " + FormatUtcSeconds(check.now) +
                 ", before this program was built (" + FormatUtcSeconds(check.trust->not_before) +
                 "): set the clock right; no release is trusted until then");
  }
  auto expires = ParseRfc3339(manifest.expires);
  if (!expires) return Error("the manifest's expiry " + Quote(manifest.expires) + " is not an RFC 3339 time");
  // The expiry itself is already too late: a manifest expiring at 12:00:00 is refused at 12:00:00.
  if (check.now >= *expires) {
    return Error("the manifest expired at " + manifest.expires + " (this machine's clock says " +
                 FormatUtcSeconds(check.now) + "): an old manifest is not trusted again");
  }
  // A release is signed for a bounded time, so a leaked or retired key's manifests run out: one valid
  // for longer than a year and a month is no release of ours.
  if (*expires - check.now > kLongestValidity) {
    return Error("the manifest's expiry " + manifest.expires + " is more than a year and a month ahead of " +
                 FormatUtcSeconds(check.now) + ": a release is signed for at most that long");
  }
  return Ok();
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const ReleaseTrust& BuiltInReleaseTrust() {
  static const ReleaseTrust trust = CompiledTrust();
  return trust;
}

// Signer and verifier must produce this text byte for byte, so any edit here makes existing
// signatures fail. The changelog goes in as a digest, which keeps its line breaks out of the text.
// The release date is left out, so a valid signature says nothing about it.
std::string SignedStatement(const Manifest& manifest) {
  std::string text = "brenvault release manifest 1\n";
  text += "version " + Quote(manifest.version) + "\n";
  text += "channel " + Quote(manifest.channel) + "\n";
  text += "expires " + Quote(manifest.expires) + "\n";
  text += std::string("required ") + (manifest.required ? "yes" : "no") + "\n";
  text += "changelog sha256 " + Sha256Hex(manifest.changelog) + "\n";
  AddComponent(text, "service", manifest.components.service);
  AddComponent(text, "app", manifest.components.app);
  return text;
}

Result<std::string> VerifyRelease(const Manifest& manifest, const ReleaseCheck& check) {
  if (!manifest.signature) return Error("the manifest is not signed");
  const ManifestSignature& signature = *manifest.signature;
  if (signature.algorithm != kSignatureAlgorithm) {
    return Error("the manifest is signed with " + Quote(signature.algorithm) + ", not " +
                 kSignatureAlgorithm);
  }
  // The key id is not signed yet, but it only selects among the keys already held.
  const ReleaseKey* key = FindKey(*check.trust, signature.key_id);
  if (key == nullptr) return Error("the manifest is signed by an unknown key " + Quote(signature.key_id));
  if (key->role == ReleaseKeyRole::kRetired) {
    return Error("the manifest is signed by the retired key " + Quote(signature.key_id));
  }
  auto raw = Base64Decode(signature.value);
  if (!raw) return Error("the manifest's signature is not Base64");
  if (Status verified = VerifyP256Signature(key->public_key, SignedStatement(manifest), *raw); !verified) {
    return verified.error().Wrap("the manifest's signature by " + Quote(key->id) + " does not hold");
  }
  // Everything below is read from signed text only.
  if (Status times = CheckTimes(manifest, check); !times) return times.error();
  if (manifest.channel != check.channel) {
    return Error("the manifest is for the channel " + Quote(manifest.channel) + ", this connector follows " +
                 Quote(check.channel));
  }
  if (!ParseVersion(manifest.version)) {
    return Error("the manifest's version " + Quote(manifest.version) +
                 " is not a version (MAJOR.MINOR.PATCH, optionally -PRERELEASE)");
  }
  // An equal version is refused as well, and so is any release when the installed version does not
  // parse, since IsNewer is then false.
  if (!IsNewer(manifest.version, check.installed_version)) {
    return Error("the manifest's version " + manifest.version + " is not newer than the installed " +
                 check.installed_version);
  }
  return key->id;
}

}  // namespace brenvault::update
