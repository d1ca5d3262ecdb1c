// Who is a connector user on Windows: an account the data folder's access list lets read and write it
// (the installer grants LocalSystem, Administrators and the "Brenvault Users" group). Only they get the
// app started for them.
#pragma once

#include <windows.h>

#include <string>

#include "core/result.h"

namespace brenvault::platform::windows {

// Whether the account of `token` (a user's token, primary or impersonation) may read and write `folder`,
// as the system itself decides from the folder's access list.
[[nodiscard]] Result<bool> TokenMayUseFolder(HANDLE token, const std::string& folder);

// Whether this process runs as LocalSystem (the service), which must never start the app as itself.
[[nodiscard]] bool RunsAsLocalSystem();

}  // namespace brenvault::platform::windows
