// Windows: the connector's service as the service control manager's client sees it.
#include "platform/service_manager.h"

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>

#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

// The error texts below spell this name out again as narrow literals, so a rename has to change
// them too.
constexpr wchar_t kServiceName[] = L"BrenvaultSyncService";
// Longer than the service's own start-up takes before it reports SERVICE_RUNNING.
constexpr auto kStartDeadline = std::chrono::seconds(120);
// Start asks at this interval, which comes to at most about 1200 queries within the 120 s
// deadline.
constexpr auto kStartPoll = std::chrono::milliseconds(100);

// Pending states count by the direction they move in. The exit code matters only once the service
// has stopped: a host that reports ERROR_SERVICE_SPECIFIC_ERROR with its own code 3 comes out as
// kFailed.
ServiceRunState FromStatus(const SERVICE_STATUS_PROCESS& status) {
  switch (status.dwCurrentState) {
    case SERVICE_RUNNING:
      return ServiceRunState::kRunning;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return ServiceRunState::kStarting;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
      return ServiceRunState::kStopping;
    case SERVICE_STOPPED:
      // A service that never ran since boot reports ERROR_SERVICE_NEVER_STARTED: stopped, not failed.
      return status.dwWin32ExitCode == NO_ERROR || status.dwWin32ExitCode == ERROR_SERVICE_NEVER_STARTED
                 ? ServiceRunState::kStopped
                 : ServiceRunState::kFailed;
    default:
      return ServiceRunState::kStopped;  // paused: not doing its work
  }
}

// Service handles must go back through CloseServiceHandle, so the CloseHandle-based
// windows::UniqueHandle does not fit. unique_ptr skips the closer for null, so a failed open needs
// no special case.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Owns both handles for its lifetime. The service handle carries only the rights
// ConnectToConnectorService asked for, so a method that needs another right has to have it added
// there.
class ScmClient final : public ServiceManagerClient {
 public:
  ScmClient(ServiceHandle manager, ServiceHandle service)
      : manager_(std::move(manager)), service_(std::move(service)) {}

  // Ok means the stop request was taken or nothing was running, not that the service has ended;
  // RunState shows when it has.
  Status SendStop() override {
    SERVICE_STATUS status{};
    if (::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) return Ok();
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_NOT_ACTIVE) return Ok();  // already stopped
    return windows::WindowsError("ControlService Stop BrenvaultSyncService", error);
  }

  // The exit code the service reported when it stopped (or the service-specific one).
  std::string ExitDetail() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      // A failed query gives the same empty text as an exit without error: the caller gets no
      // detail, and no error either.
      return "";
    }
    // Here dwWin32ExitCode is only a marker and the program's own code sits in the other field: a
    // service-specific 3 gives "its program exited with status 3".
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      return "its program exited with status " + std::to_string(status.dwServiceSpecificExitCode);
    }
    if (status.dwWin32ExitCode != NO_ERROR) {
      return "it stopped with error " + std::to_string(status.dwWin32ExitCode);
    }
    return "";
  }

  Result<ServiceRunState> RunState() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      return windows::LastWindowsError("QueryServiceStatusEx BrenvaultSyncService");
    }
    return FromStatus(status);
  }

  // StartServiceW returns once the program runs; the start has succeeded or failed when the service
  // leaves START_PENDING.
  Status Start() override {
    // A service that already runs is no failure: the loop below then looks at that instance.
    if (!::StartServiceW(service_.get(), 0, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SERVICE_ALREADY_RUNNING) {
        return windows::WindowsError("StartServiceW BrenvaultSyncService", error);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    for (;;) {
      auto state = RunState();
      if (!state) return state.error();
      // Ok says that the start is over, not that the service runs: kStopped and kFailed end the
      // wait too, so the caller still has to ask RunState.
      if (*state != ServiceRunState::kStarting) return Ok();
      if (std::chrono::steady_clock::now() > deadline) {
        return Error("the start of BrenvaultSyncService did not end within 120 s");
      }
      std::this_thread::sleep_for(kStartPoll);
    }
  }

 private:
  ServiceHandle manager_;
  ServiceHandle service_;
};

}  // namespace

// All three rights are requested at once, so a caller who lacks one fails here and not later in
// Start, SendStop or RunState. A service that is not installed also fails here, with
// ErrorCode::kGeneric, since CodeOf maps only missing files and paths to kNotFound.
Result<std::unique_ptr<ServiceManagerClient>> ConnectToConnectorService() {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return windows::LastWindowsError("OpenSCManagerW");
  ServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return windows::LastWindowsError("OpenServiceW BrenvaultSyncService");
  return std::unique_ptr<ServiceManagerClient>(
      std::make_unique<ScmClient>(std::move(manager), std::move(service)));
}

}  // namespace brenvault::platform
