/*
 * Chooses zip as the native format; extension and builder must change together.
 */
#include "support/archive.h"

namespace brenvault::support {

const char* NativeArchiveExtension() { return "zip"; }

Result<std::string> BuildNativeArchive(const std::vector<ArchiveEntry>& entries) { return BuildZip(entries); }

}  // namespace brenvault::support
