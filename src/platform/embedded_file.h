// A file compiled into a program: its path under the embedded folder, its media type and its bytes.
#pragma once

#include <span>
#include <string_view>

namespace brenvault::platform {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, e.g. "index.html"
  std::string_view media_type;
  std::span<const unsigned char> bytes;
};

}  // namespace brenvault::platform
