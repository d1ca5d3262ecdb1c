// Where the WebView2 runtime is: the folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a runtime
// shipped beside a program, or a test's), else the installed Evergreen runtime that the Edge updater
// records for the current user, then for the machine.
#pragma once

#include <string>

#include "core/result.h"
#include "desktop/windows/webview2.h"

namespace brenvault::desktop::webview2 {

inline constexpr char kBrowserFolderVariable[] = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The Evergreen runtime's client in the Edge updater's registry keys.
inline constexpr wchar_t kRuntimeClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr char kRuntimeDownloadURL[] = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

struct RuntimeLocation {
  std::wstring dll_path;
  RuntimeKind kind = RuntimeKind::kInstalled;
};

// kNotFound when no runtime is there; the text says where it looked.
[[nodiscard]] Result<RuntimeLocation> FindRuntime();

// The DLL inside a runtime folder (a version folder of the installed runtime, or a fixed one).
[[nodiscard]] std::wstring RuntimeDllIn(const std::wstring& folder);

}  // namespace brenvault::desktop::webview2
