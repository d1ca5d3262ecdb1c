/*
 * Turns a runtime folder, taken from the environment or else from the registry, into the path of
 * the DLL inside it, and accepts that path only if such a file exists. FindRuntime drives this: a
 * source yields an optional folder, RuntimeDllIn builds the path and IsFile tests it. The DLL is
 * only looked for here, not loaded, and nothing is cached, so a later call reads the sources
 * afresh.
 */
#include "desktop/windows/webview2_runtime.h"

#include <optional>
#include <vector>

#include "platform/windows/win32.h"

namespace brenvault::desktop::webview2 {
namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> EnvironmentValue(const char* name) {
  const std::wstring wide_name = platform::windows::Wide(name);
  // Without a buffer the call returns the size including the closing NUL, with one the length
  // without it. For a value of five characters that is 6, then 5, and resize drops the spare one.
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0) return std::nullopt;
  std::wstring value(length, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
  value.resize(written);
  if (value.empty()) return std::nullopt;
  return value;
}

// The updater writes the version folder of the runtime it installed as the value "EBWebView"; the
// runtime's keys live in the 32-bit view of the registry on 64-bit systems.
std::optional<std::wstring> RegisteredFolder(HKEY root) {
  std::vector<wchar_t> buffer(MAX_PATH * 2);
  // RegGetValueW counts in bytes: 520 characters make 1040. A longer value returns an error and so
  // counts as not registered.
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  const LSTATUS status = ::RegGetValueW(root, kRuntimeClientKey, L"EBWebView",
                                        RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, buffer.data(), &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  std::wstring folder(buffer.data());
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace

std::wstring RuntimeDllIn(const std::wstring& folder) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path + L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

Result<RuntimeLocation> FindRuntime() {
  // A folder named by the variable is final: if its DLL is missing the search ends in an error and
  // does not fall back to an installed runtime.
  if (const auto folder = EnvironmentValue(kBrowserFolderVariable)) {
    const std::wstring dll = RuntimeDllIn(*folder);
    if (IsFile(dll)) return RuntimeLocation{dll, RuntimeKind::kFixedFolder};
    return Error(std::string("the WebView2 runtime named by ") + kBrowserFolderVariable +
                     " is missing: " + platform::windows::Narrow(dll),
                 ErrorCode::kNotFound);
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    const auto folder = RegisteredFolder(root);
    if (!folder) continue;
    const std::wstring dll = RuntimeDllIn(*folder);
    // A registration whose DLL is gone is passed over, so the machine's runtime can still be found
    // after a stale entry of the user's.
    if (IsFile(dll)) return RuntimeLocation{dll, RuntimeKind::kInstalled};
  }
  return Error("no WebView2 runtime is registered for this user or for this computer", ErrorCode::kNotFound);
}

}  // namespace brenvault::desktop::webview2
