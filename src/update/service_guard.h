// Where no service manager starts the connector's service once an updater ends (Windows), a second
// updater process watches the first and starts the service if the first left it stopped: an updater
// killed between its stop and its start must not leave the connector down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/result.h"
#include "logging/logger.h"
#include "platform/service_manager.h"

namespace brenvault::update {

using ConnectService = std::function<Result<std::unique_ptr<platform::ServiceManagerClient>>()>;

// Waits until the process `pid` has ended, then starts the service unless it is running or starting.
[[nodiscard]] Status KeepServiceRunningAfter(int64_t pid, const ConnectService& connect_service,
                                             const Logger& logger);

}  // namespace brenvault::update
