// Files and folders: whole reads, atomic replacement, folder creation.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault {

// Writes bytes to a new temporary file in the same folder, flushes it to disk, gives it `mode`
// and renames it over `path`; the folder is flushed too so the rename survives a crash.
[[nodiscard]] Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// Creates a folder and its missing parents with `mode`; an existing folder is fine.
[[nodiscard]] Status MakeDirectories(const std::string& path, mode_t mode);

// The whole content of a file; ErrorCode::kNotFound when it does not exist.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace brenvault
