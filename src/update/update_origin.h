// Where the connector's code may come from. Administrators name the update origin in "updater.json"
// in the install folder, which only they can write; nothing a connector user writes (config.json,
// the control channel, the page) takes part, so no local account can make root run its program.
#pragma once

#include <string>

#include "core/result.h"

namespace brenvault::update {

// The API base URL the manifest is asked of: `configured` when an administrator set one, else the
// cloud's production address built into the programs.
std::string UpdateBaseURL(const std::string& configured);

// HTTPS, or plain HTTP to this machine (tests and a private cloud on the same host).
[[nodiscard]] Status CheckUpdateBaseURL(const std::string& base_url);

// A download address must be HTTPS or on the update origin itself (same scheme and authority).
[[nodiscard]] Status CheckDownloadAddress(const std::string& base_url, const std::string& component,
                                          const std::string& url);

}  // namespace brenvault::update
