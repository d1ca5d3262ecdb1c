// Starting the desktop app: in the session of the user at the console, or as a child of this process.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "logging/logger.h"

namespace brenvault::platform {

class SessionLauncher {
 public:
  virtual ~SessionLauncher() = default;
  // Where the app's program file is: beside the running program, else the default install folder.
  [[nodiscard]] virtual Result<std::string> ResolveAppPath() = 0;
  // Starts the app as the user of the active graphical session, with that session's environment.
  [[nodiscard]] virtual Status LaunchInUserSession(const Logger& logger, const std::string& path) = 0;
  // Starts the app as a child of this process, without waiting for it.
  [[nodiscard]] virtual Status LaunchDirect(const Logger& logger, const std::string& path) = 0;
  [[nodiscard]] virtual bool IsAppRunning(const Logger& logger) = 0;
};

std::shared_ptr<SessionLauncher> MakeSessionLauncher();

// The app's program file name on this platform.
const char* AppFileName();

}  // namespace brenvault::platform
