// The connector's own service as a client of the service manager sees it (the updater stops and
// starts it around a file swap).
#pragma once

#include <memory>

#include "core/result.h"

namespace brenvault::platform {

class ServiceManagerClient {
 public:
  virtual ~ServiceManagerClient() = default;
  // Asks the service to stop; does not wait for it.
  [[nodiscard]] virtual Status SendStop() = 0;
  // Whether the service is stopped now.
  [[nodiscard]] virtual Result<bool> IsStopped() = 0;
  // Asks the service to start; does not wait for it to run.
  [[nodiscard]] virtual Status Start() = 0;
};

// Connects to the system's service manager for the connector's service.
[[nodiscard]] Result<std::unique_ptr<ServiceManagerClient>> ConnectToConnectorService();

}  // namespace brenvault::platform
