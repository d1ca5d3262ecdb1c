// The login session a process belongs to. A user may be signed in more than once (a desktop and a
// remote session); what must be one per session carries the session's identifier in its name.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace brenvault::platform {

// Letters and digits of the session's identifier (pam_systemd's XDG_SESSION_ID), or "" outside a
// login session, where names are one per user as before.
inline std::string LoginSessionKey() {
  const char* id = std::getenv("XDG_SESSION_ID");  // NOLINT(concurrency-mt-unsafe): read only
  std::string key;
  for (const char c : std::string_view(id != nullptr ? id : "")) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

}  // namespace brenvault::platform
