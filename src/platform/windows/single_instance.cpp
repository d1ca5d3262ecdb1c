// Windows: a named mutex in the session-local namespace ("Local\"), so each signed-in user has their
// own instance. The guard is the handle's existence, not ownership of the mutex.
#include "platform/single_instance.h"

#include "platform/windows/win32.h"

namespace brenvault::platform {

Result<SingleInstanceGuard> SingleInstanceGuard::Acquire(const std::string& name) {
  const std::wstring mutex_name = windows::Wide("Local\\" + name);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) return windows::WindowsError("CreateMutex failed", error);
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return SingleInstanceGuard(NativeHandle::kNone, true);
  }
  return SingleInstanceGuard(reinterpret_cast<std::intptr_t>(mutex), false);
}

}  // namespace brenvault::platform
