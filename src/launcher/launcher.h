// Bringing the desktop app up on the signed-in user's desktop, with guards against repeated launches.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "platform/session_launcher.h"

namespace brenvault {

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // Callers ignore the result; it is logged here.
  virtual Status LaunchApp(const Logger& logger) = 0;
};

struct LauncherTiming {
  std::chrono::milliseconds cooldown = std::chrono::hours(10);
  std::chrono::milliseconds session_start_limit = std::chrono::seconds(10);
  Clock clock = SystemClock();
};

class UserSessionLauncher final : public AppLauncher {
 public:
  explicit UserSessionLauncher(std::shared_ptr<platform::SessionLauncher> platform,
                               LauncherTiming timing = {});
  Status LaunchApp(const Logger& logger) override;

 private:
  Status Launch(const Logger& logger);

  std::shared_ptr<platform::SessionLauncher> platform_;
  LauncherTiming timing_;
  std::mutex mutex_;
  bool in_progress_ = false;
  std::optional<SystemTime> last_success_;
};

// The one launcher of this process (its guards are process-wide).
std::shared_ptr<AppLauncher> ProcessLauncher();

}  // namespace brenvault
