/*
 * Makes tar.gz the native archive form on Linux by forwarding to BuildTarGz.
 */
#include "support/archive.h"

namespace brenvault::support {

const char* NativeArchiveExtension() { return "tar.gz"; }

Result<std::string> BuildNativeArchive(const std::vector<ArchiveEntry>& entries) {
  return BuildTarGz(entries);
}

}  // namespace brenvault::support
