/*
 * Answers two access questions by asking Windows rather than comparing account names: whether a
 * token's account may read and write a folder, and whether this process runs as LocalSystem. Both
 * fetch variable-sized data in two calls, first for the size and then for the content.
 */
#include "platform/windows/connector_users.h"

#include <vector>

#include "platform/windows/win32.h"

namespace brenvault::platform::windows {

Result<bool> TokenMayUseFolder(HANDLE token, const std::string& folder) {
  const std::wstring path = Wide(folder);
  // AccessCheck rejects a descriptor without owner and group, so the access list alone would not
  // do.
  constexpr SECURITY_INFORMATION kParts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  ::GetFileSecurityW(path.c_str(), kParts, nullptr, 0, &size);
  if (size == 0) return LastWindowsError("read the access list of " + folder);
  std::vector<unsigned char> descriptor(size);
  if (!::GetFileSecurityW(path.c_str(), kParts, descriptor.data(), size, &size)) {
    return LastWindowsError("read the access list of " + folder);
  }
  // AccessCheck takes an impersonation token; the session's user token is a primary one.
  HANDLE raw = nullptr;
  if (!::DuplicateToken(token, SecurityIdentification, &raw)) return LastWindowsError("DuplicateToken");
  const UniqueHandle identification(raw);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  // The return value only says whether the check ran; the verdict is in `allowed`, true only when
  // both read and write are granted.
  if (!::AccessCheck(descriptor.data(), identification.get(), FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                     &mapping, &privileges, &privileges_size, &granted, &allowed)) {
    return LastWindowsError("AccessCheck on " + folder);
  }
  return allowed != FALSE;
}

bool RunsAsLocalSystem() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  // The SID lies inside `buffer`, so it is valid only while the buffer lives.
  return ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, WinLocalSystemSid) != FALSE;
}

}  // namespace brenvault::platform::windows
