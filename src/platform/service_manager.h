// The connector's own service as a client of the service manager sees it (the updater stops and
// starts it around a file swap).
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace brenvault::platform {

// What the service manager says of the service. A service counts as running only once it said it
// is ready (systemd's "active" for a notify service, Windows' SERVICE_RUNNING).
enum class ServiceRunState { kStopped, kFailed, kStarting, kRunning, kStopping };

[[nodiscard]] const char* ServiceRunStateName(ServiceRunState state);

class ServiceManagerClient {
 public:
  virtual ~ServiceManagerClient() = default;
  // Asks the service to stop; does not wait for it.
  [[nodiscard]] virtual Status SendStop() = 0;
  [[nodiscard]] virtual Result<ServiceRunState> RunState() = 0;
  // Asks the service to start and waits until the manager has carried the request out (the start
  // succeeded or failed); whether the service then stays up is the caller's to watch.
  [[nodiscard]] virtual Status Start() = 0;
  // How the service's program last ended, in words ("its program exited with status 3"); "" when
  // the manager does not say.
  [[nodiscard]] virtual std::string ExitDetail() { return ""; }
};

// Connects to the system's service manager for the connector's service.
[[nodiscard]] Result<std::unique_ptr<ServiceManagerClient>> ConnectToConnectorService();

}  // namespace brenvault::platform
