/*
 * Maps each run state to a fixed lower-case word; a value outside the enumerators falls past the
 * switch and gives "unknown".
 */
#include "platform/service_manager.h"

namespace brenvault::platform {

const char* ServiceRunStateName(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::kStopped:
      return "stopped";
    case ServiceRunState::kFailed:
      return "failed";
    case ServiceRunState::kStarting:
      return "starting";
    case ServiceRunState::kRunning:
      return "running";
    case ServiceRunState::kStopping:
      return "stopping";
  }
  return "unknown";
}

}  // namespace brenvault::platform
