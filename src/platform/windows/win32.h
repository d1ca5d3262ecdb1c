// What every Windows backend needs: UTF-8 <-> UTF-16 at the boundary, errors carrying the system's
// own message and the call that failed, and owners for handles. Header-only, so the backends of other
// libraries (HTTP, digests) can use it without linking the platform library.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "core/unique_native.h"

namespace brenvault::platform::windows {

inline std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

inline std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
  return utf8;
}

// The system's message for an error code, without the trailing line break; from `module` (WinHTTP's
// codes live in winhttp.dll) when given and it has one, else from the system's table.
inline std::string SystemMessage(DWORD code, HMODULE module = nullptr) {
  wchar_t* buffer = nullptr;
  constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = 0;
  if (module != nullptr) {
    length = ::FormatMessageW(kFlags | FORMAT_MESSAGE_FROM_HMODULE, module, code, 0,
                              reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (length == 0) {
    length = ::FormatMessageW(kFlags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                              reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = Narrow(std::wstring_view(buffer, length));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

inline ErrorCode CodeOf(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorCode::kNotFound
                                                                      : ErrorCode::kGeneric;
}

// "what: <system message>" for a failed call, with kNotFound for a missing file or folder.
inline Error WindowsError(const std::string& what, DWORD code) {
  return Error(what + ": " + SystemMessage(code), CodeOf(code));
}
inline Error LastWindowsError(const std::string& what) { return WindowsError(what, ::GetLastError()); }

// A kernel handle: INVALID_HANDLE_VALUE and null both mean none (the calls that open one fail with
// either).
struct KernelHandleKind {
  using Value = HANDLE;
  static constexpr Value kNone = nullptr;
  static bool IsOpen(Value value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }
  static Status Close(Value value, const std::string& what) {
    if (::CloseHandle(value)) return Ok();
    return LastWindowsError(what.empty() ? "CloseHandle" : what);
  }
};

using UniqueHandle = UniqueNative<KernelHandleKind>;

// Memory the system allocated with LocalAlloc (security descriptors, DPAPI output).
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

}  // namespace brenvault::platform::windows
