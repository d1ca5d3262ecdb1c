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

struct Manifest {
  std::string version;
  std::optional<std::string> release_date;  // RFC 3339 as received, or null
  bool required = false;
  ManifestComponents components;
  std::string changelog;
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

}  // namespace brenvault::update
