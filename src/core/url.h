// Absolute URLs taken apart without a network library: what signing and request building need.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault {

struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // host and optional port, as written
  std::string path;       // as written, still percent-encoded; "/" when the URL has none
  std::string query;      // without "?"
};

// Splits an absolute "scheme://authority/path?query#fragment" URL; the fragment is dropped.
[[nodiscard]] Result<URLParts> ParseURL(std::string_view url);

// The host of an authority: no user information, no port; an IPv6 address keeps its brackets.
std::string HostOf(std::string_view authority);
// Whether the URL names this machine: "localhost", 127.0.0.0/8 or [::1].
bool IsLoopbackURL(std::string_view url);

// Turns "%XX" sequences into bytes; a malformed sequence or a decoded control character is an error.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text);

}  // namespace brenvault
