// Windows paths: %ProgramData% and the folder of the running program.
#include "platform/paths.h"

#include <cstdlib>

#include "platform/windows/win32.h"

namespace brenvault::platform {

std::string ProgramDataFolder() {
  const char* value = std::getenv("PROGRAMDATA");
  if (value != nullptr && *value != '\0') return value;
  wchar_t buffer[MAX_PATH] = {};
  // Reached when the first lookup finds the variable unset or empty. A value too long for the
  // buffer returns the size needed, so that case falls through to the fixed default.
  const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return windows::Narrow(std::wstring_view(buffer, length));
  return "C:\\ProgramData";
}

std::string InstallFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return ".";
    // A truncated path returns the full buffer size, so only a smaller length proves the whole
    // path fitted; otherwise the buffer doubles, from 260 to 520 characters.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  // C:\App\x.exe gives C:\App, without a trailing separator.
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? "."
                                         : windows::Narrow(std::wstring_view(path).substr(0, separator));
}

std::string AdministratorsFolder() { return InstallFolder(); }

std::string ProgramFileName(std::string_view base) { return std::string(base) + ".exe"; }

const char* PlatformName() { return "windows"; }

}  // namespace brenvault::platform
