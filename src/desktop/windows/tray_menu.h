// The tray's menu as a Windows popup menu: entry i has the command i + 1, a separator has none, and an
// entry without a click or marked disabled is greyed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "desktop/tray_icon.h"

namespace brenvault::desktop::windows {

// The hidden window that owns the icon and takes its clicks (one per icon, on the icon's thread).
inline constexpr wchar_t kTrayWindowClass[] = L"BrenvaultConnectorTray";

inline UINT TrayCommandOf(std::size_t entry) { return static_cast<UINT>(entry + 1); }

// `labels` holds the current label of each entry (the status entry's changes).
[[nodiscard]] HMENU BuildTrayMenu(const std::vector<TrayMenuEntry>& entries,
                                  const std::vector<std::string>& labels);

}  // namespace brenvault::desktop::windows
