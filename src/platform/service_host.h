// Running under the platform's service manager: states reported to it and control requests from it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/result.h"

namespace brenvault::platform {

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

// Command numbers as the service manager sends them.
enum class ServiceCommand : int { kStop = 1, kInterrogate = 4, kShutdown = 5 };

struct ServiceStatus {
  ServiceState state = ServiceState::kStartPending;
  bool accepts_stop = false;  // Stop and Shutdown
  int exit_code = 0;
};

struct ServiceControlRequest {
  int command = 0;
  ServiceStatus current_status;
};

class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// Control requests from the service manager to the service, in arrival order.
class ServiceControlQueue {
 public:
  void Push(ServiceControlRequest request);
  // The next request, or nothing once `stop` is requested.
  std::optional<ServiceControlRequest> Pop(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<ServiceControlRequest> requests_;
};

class ServiceControlHandler {
 public:
  virtual ~ServiceControlHandler() = default;
  // Runs the service until it stops; returns the service's exit code.
  virtual int Execute(ServiceControlQueue& requests, ServiceStatusReporter& status) = 0;
};

// How the log names a run under this platform's service manager ("Windows Service", "systemd service").
const char* ServiceManagerName();
// How the tray names the service's status entry ("Windows service status", "systemd service status").
const char* ServiceStatusDescription();

// Whether the service manager started this process.
[[nodiscard]] Result<bool> IsServiceStart();
// Runs `handler` under the service manager named `name` and blocks until it has stopped;
// returns the exit code the service ended with.
[[nodiscard]] Result<int> RunServiceDispatcher(std::string_view name, ServiceControlHandler& handler);

}  // namespace brenvault::platform
