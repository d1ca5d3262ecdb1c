// The support bundle's archive forms, built in memory (a bundle is megabytes): tar.gz, the form
// Linux tools open, and zip, the form Windows opens with a double click.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "core/time_text.h"

namespace brenvault::support {

struct ArchiveEntry {
  std::string name;  // a relative path with "/" between folders
  std::string bytes;
  SystemTime modified{};
};

// Stored (uncompressed) entries with their CRC-32, UTF-8 names; an entry or archive of 4 GiB or
// more is an error.
[[nodiscard]] Result<std::string> BuildZip(const std::vector<ArchiveEntry>& entries);
// A POSIX ustar archive, gzip-compressed; files readable by their owner only.
[[nodiscard]] Result<std::string> BuildTarGz(const std::vector<ArchiveEntry>& entries);

// The form this system's users open: "tar.gz" or "zip", and the archive built in it.
const char* NativeArchiveExtension();
[[nodiscard]] Result<std::string> BuildNativeArchive(const std::vector<ArchiveEntry>& entries);

}  // namespace brenvault::support
