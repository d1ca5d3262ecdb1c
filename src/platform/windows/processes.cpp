// Windows: programs started detached from the service's console and job, processes ended by file name.
#include "platform/processes.h"

#include "platform/windows/process_list.h"
#include "platform/windows/win32.h"

namespace brenvault::platform {

Status StartProgramOutsideService(const std::string& path, const std::vector<std::string>& args) {
  std::wstring command_line = windows::CommandLine(path, args);
  const std::wstring program = windows::Wide(path);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Out of the service's job (when it has one) so a stop of the service does not take the program along.
  DWORD flags =
      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB;
  BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags,
                                  nullptr, nullptr, &startup, &started);
  if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that does not allow breaking away: start inside it rather than not at all.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               nullptr, &startup, &started);
  }
  if (!created) return windows::LastWindowsError("CreateProcessW " + path);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return Ok();
}

int64_t CurrentProcessID() { return ::GetCurrentProcessId(); }

void WaitForProcessEnd(int64_t pid) {
  if (pid <= 0) return;
  const windows::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (process.valid()) ::WaitForSingleObject(process.get(), INFINITE);
}

// The service manager restarts a service only when it fails, not when an updater that stopped it
// dies: the updater leaves a guard process behind for that.
bool ServiceManagerRestartsServiceAfterUpdater() { return false; }

Result<int> EndProcessesNamed(const std::string& file_name) {
  auto ids = windows::ProcessIDsNamed(file_name);
  if (!ids) return ids.error().Wrap("cannot list processes");
  const DWORD own_id = ::GetCurrentProcessId();
  std::vector<windows::UniqueHandle> ending;
  for (const DWORD id : *ids) {
    if (id == own_id) continue;
    windows::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (!process.valid()) continue;  // gone meanwhile, or not ours to end
    if (::TerminateProcess(process.get(), 1)) ending.push_back(std::move(process));
  }
  for (const windows::UniqueHandle& process : ending) ::WaitForSingleObject(process.get(), 10000);
  return static_cast<int>(ending.size());
}

}  // namespace brenvault::platform
