// "updater.json" in the install folder: the installed version and when updates were last checked.
#pragma once

#include <string>

#include "core/result.h"
#include "core/time_text.h"

namespace brenvault::update {

inline constexpr char kUpdaterConfigFile[] = "updater.json";
inline constexpr char kPendingUpdateFile[] = "pending-update.json";

struct UpdaterConfig {
  std::string current_version;
  SystemTime last_check{};
  SystemTime last_safety_check{};  // the zero time until the daily check has run
  std::string channel = "stable";
};

// A missing file gives the defaults (this build's version, "stable", `now`) without writing them;
// an empty or "0.0.0" version and an empty channel are repaired in memory.
[[nodiscard]] Result<UpdaterConfig> LoadUpdaterConfig(const std::string& path, SystemTime now);
// Two-space indented, no trailing line feed, readable by everyone (it holds no secret).
[[nodiscard]] Status SaveUpdaterConfig(const std::string& path, const UpdaterConfig& config);

}  // namespace brenvault::update
