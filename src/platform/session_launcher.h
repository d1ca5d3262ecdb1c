// Starting the desktop app: in the session of the user at the console, or as a child of this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace brenvault::platform {

// A started app process (0 when the user's own service manager started it) and, for a session
// launch, the session it runs in.
struct LaunchedApp {
  int64_t pid = 0;
  std::string session_id;
  // Why the user's own service manager did not start it, when it was started without one.
  std::string without_manager;
};

class SessionLauncher {
 public:
  // Told the session's identifier once the active session is found, before the app starts in it.
  using SessionFound = std::function<void(const std::string& session_id)>;

  virtual ~SessionLauncher() = default;
  // Where the app's program file is: beside the running program, else the default install folder.
  [[nodiscard]] virtual Result<std::string> ResolveAppPath() = 0;
  // Starts the app as the user of the active graphical session, with that session's environment.
  [[nodiscard]] virtual Result<LaunchedApp> LaunchInUserSession(const std::string& path,
                                                                const SessionFound& found) = 0;
  // Starts the app as a child of this process, without waiting for it.
  [[nodiscard]] virtual Result<LaunchedApp> LaunchDirect(const std::string& path) = 0;
  // Whether a process of the app runs, for any user; an error when the process list cannot be read.
  [[nodiscard]] virtual Result<bool> IsAppRunning() = 0;
};

std::shared_ptr<SessionLauncher> MakeSessionLauncher();

// The app's program file name on this platform.
const char* AppFileName();

}  // namespace brenvault::platform
