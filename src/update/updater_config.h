// "updater.json" in the install folder: the installed version and when updates were last checked.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/time_text.h"

namespace brenvault::update {

inline constexpr char kUpdaterConfigFile[] = "updater.json";
inline constexpr char kPendingUpdateFile[] = "pending-update.json";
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
};

// A missing file gives the defaults (this build's version, "stable", `now`) without writing them;
// an empty or "0.0.0" version and an empty channel are repaired in memory.
[[nodiscard]] Result<UpdaterConfig> LoadUpdaterConfig(const std::string& path, SystemTime now);
// Two-space indented, no trailing line feed, readable by everyone (it holds no secret).
[[nodiscard]] Status SaveUpdaterConfig(const std::string& path, const UpdaterConfig& config);

}  // namespace brenvault::update
