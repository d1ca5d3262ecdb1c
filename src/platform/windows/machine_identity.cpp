// Windows machine identity: the MachineGuid every installation gets, read from the 64-bit registry view
// whatever this program's own bitness, and the computer's DNS host name.
#include "platform/machine_identity.h"

#include "platform/windows/win32.h"

namespace brenvault::platform {

Result<std::string> ReadMachineID() {
  wchar_t value[128] = {};
  DWORD size = sizeof value;
  const LSTATUS status =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size);
  if (status != ERROR_SUCCESS) {
    return windows::WindowsError("RegGetValueW MachineGuid", static_cast<DWORD>(status))
        .Wrap("read machine identifier");
  }
  std::string id = windows::Narrow(value);
  if (id.empty()) return Error("read machine identifier: MachineGuid is empty");
  return id;
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return windows::Narrow(std::wstring_view(name, size));
}

}  // namespace brenvault::platform
