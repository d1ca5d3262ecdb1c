// Windows service host: the service control manager's dispatcher, status reports with check points and
// wait hints while starting and stopping, and Stop, Shutdown and Interrogate as control requests.
#include "platform/service_host.h"

#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

constexpr DWORD kPendingWaitHintMs = 30000;

DWORD StateOf(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kStopped:
      break;
  }
  return SERVICE_STOPPED;
}

class ScmStatusReporter final : public ServiceStatusReporter {
 public:
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    last_ = status;
    SERVICE_STATUS native{};
    native.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    native.dwCurrentState = StateOf(status.state);
    native.dwControlsAccepted = status.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (status.exit_code != 0) {
      native.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      native.dwServiceSpecificExitCode = static_cast<DWORD>(status.exit_code);
    }
    // The manager takes a pending state without a moving check point within the wait hint for a hang.
    const bool pending =
        status.state == ServiceState::kStartPending || status.state == ServiceState::kStopPending;
    native.dwCheckPoint = pending ? ++check_point_ : 0;
    native.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    if (!pending) check_point_ = 0;
    ::SetServiceStatus(handle_, &native);
  }

  ServiceStatus Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
  std::mutex mutex_;
  ServiceStatus last_;
  DWORD check_point_ = 0;
};

// What the dispatcher's callbacks reach: the system calls them as plain functions, and one process
// runs one service.
struct DispatchContext {
  std::wstring name;
  ServiceControlHandler* handler = nullptr;
  ServiceControlQueue requests;
  // Set once the handler is registered; a control that arrives before sees the starting state.
  std::atomic<ScmStatusReporter*> reporter = nullptr;
  int exit_code = 0;
  std::optional<Error> failure;
};
DispatchContext* g_dispatch = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD /*event_type*/, void* /*event_data*/, void* context) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN &&
      control != SERVICE_CONTROL_INTERROGATE) {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  auto* dispatch = static_cast<DispatchContext*>(context);
  ScmStatusReporter* reporter = dispatch->reporter.load();
  dispatch->requests.Push(
      {static_cast<int>(control), reporter != nullptr ? reporter->Last() : ServiceStatus{}});
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  DispatchContext* dispatch = g_dispatch;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(dispatch->name.c_str(), OnControl, dispatch);
  if (handle == nullptr) {
    dispatch->failure = windows::LastWindowsError("RegisterServiceCtrlHandlerExW");
    return;
  }
  ScmStatusReporter reporter(handle);
  dispatch->reporter = &reporter;
  dispatch->exit_code = dispatch->handler->Execute(dispatch->requests, reporter);
  reporter.Report({ServiceState::kStopped, false, dispatch->exit_code});
}

// The executable name of a process's parent.
std::string ParentProgramName() {
  windows::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return "";
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parent_name;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (parent != 0 && entry.th32ProcessID == parent) return windows::Narrow(entry.szExeFile);
  }
  return "";
}

}  // namespace

const char* ServiceManagerName() { return "Windows Service"; }
const char* ServiceStatusDescription() { return "Windows service status"; }

Result<bool> IsServiceStart() {
  // The service control manager (services.exe) starts every service process; a console start has a
  // shell or another program as its parent.
  return ::CompareStringOrdinal(windows::Wide(ParentProgramName()).c_str(), -1, L"services.exe", -1, TRUE) ==
         CSTR_EQUAL;
}

Result<int> RunServiceDispatcher(std::string_view name, ServiceControlHandler& handler) {
  DispatchContext dispatch;
  dispatch.name = windows::Wide(name);
  dispatch.handler = &handler;
  g_dispatch = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  g_dispatch = nullptr;
  if (!dispatched) return windows::LastWindowsError("StartServiceCtrlDispatcherW");
  if (dispatch.failure) return *dispatch.failure;
  return dispatch.exit_code;
}

}  // namespace brenvault::platform
