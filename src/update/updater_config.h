// "updater.json" in the install folder: the installed version and when updates were last checked.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"

namespace brenvault::update {

inline constexpr char kUpdaterConfigFile[] = "updater.json";
inline constexpr char kPendingUpdateFile[] = "pending-update.json";
// Shipped by the Debian package: its programs are dpkg's, so updates come through the package
// manager and the updater never swaps them.
inline constexpr char kPackageManagedFile[] = "installed-by-package";
// Held by the updater while it applies an update.
inline constexpr char kUpdateLockFile[] = "updater.lock";
// Both files are a few hundred bytes; anything near this is not ours.
inline constexpr uint64_t kMaxUpdaterFileBytes = uint64_t{1} << 20;

struct UpdaterConfig {
  std::string current_version;
  SystemTime last_check{};
  SystemTime last_safety_check{};  // the zero time until the daily check has run
  std::string channel = "stable";
  // The API base URL updates come from, set by administrators for tests and private clouds; empty
  // means the cloud's production address. Written only when set.
  std::string update_base_url;
  // A newer release the last check found but left to the package manager; written only when set.
  std::string available_version;
  // A release that was installed here and rolled back because its service did not run; the check
  // does not hand the same release over again. Written only when set.
  std::string failed_version;
  // The release key that signed the installed release, once the updater installed one; written only
  // when set.
  std::string signed_by;
  // The last offered release the check refused, with why ("1.2.0: the manifest is not signed");
  // written only when set.
  std::string refused_release;
};

// A missing file gives the defaults (this build's version, "stable", `now`) without writing them;
// an empty or "0.0.0" version and an empty channel are repaired in memory.
[[nodiscard]] Result<UpdaterConfig> LoadUpdaterConfig(const std::string& path, SystemTime now);
// As LoadUpdaterConfig, but content that is not a state file (cut short, edited by hand) gives the
// defaults instead of an error, which would block every update check for good: it is logged and kept
// beside the file as "updater.json.corrupt-STAMP". A file that cannot be read at all stays an error.
[[nodiscard]] Result<UpdaterConfig> LoadUpdaterConfigRepairing(const std::string& path, SystemTime now,
                                                               const Logger& logger);
// Two-space indented, no trailing line feed, readable by everyone (it holds no secret).
[[nodiscard]] Status SaveUpdaterConfig(const std::string& path, const UpdaterConfig& config);

}  // namespace brenvault::update
