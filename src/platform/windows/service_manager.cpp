// Windows: the connector's service as the service control manager's client sees it.
#include "platform/service_manager.h"

#include <memory>
#include <type_traits>

#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

constexpr wchar_t kServiceName[] = L"BrenvaultSyncService";

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

class ScmClient final : public ServiceManagerClient {
 public:
  ScmClient(ServiceHandle manager, ServiceHandle service)
      : manager_(std::move(manager)), service_(std::move(service)) {}

  Status SendStop() override {
    SERVICE_STATUS status{};
    if (::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) return Ok();
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_NOT_ACTIVE) return Ok();  // already stopped
    return windows::WindowsError("ControlService Stop BrenvaultSyncService", error);
  }

  Result<bool> IsStopped() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      return windows::LastWindowsError("QueryServiceStatusEx BrenvaultSyncService");
    }
    return status.dwCurrentState == SERVICE_STOPPED;
  }

  Status Start() override {
    if (::StartServiceW(service_.get(), 0, nullptr)) return Ok();
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) return Ok();
    return windows::WindowsError("StartServiceW BrenvaultSyncService", error);
  }

 private:
  ServiceHandle manager_;
  ServiceHandle service_;
};

}  // namespace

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
