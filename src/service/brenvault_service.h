// The service program's control object: start, the pairing-check and retention loops, stop, and the
// service-manager entry.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "config/store.h"
#include "core/host_parts.h"
#include "core/scheduler.h"
#include "core/time_text.h"
#include "launcher/launcher.h"
#include "logging/logger.h"
#include "platform/service_host.h"
#include "update/checker.h"

namespace brenvault {

// The parts later built into the service; each may be absent while the program grows.
struct ServiceParts {
  std::shared_ptr<AutoSyncControl> sync;
  std::shared_ptr<ControlServer> control_server;
  std::shared_ptr<AppLauncher> launcher;
  std::shared_ptr<UpdateCheck> update_checker;
};

struct ServiceTiming {
  std::chrono::milliseconds pairing_check_interval = std::chrono::seconds(30);
  std::chrono::milliseconds launch_spacing = std::chrono::seconds(60);
  std::chrono::milliseconds retention_interval = std::chrono::hours(1);
  std::chrono::milliseconds update_check_interval = update::kCheckInterval;
  // The loops' timers and the time of day the launch spacing and the log sweep go by.
  std::shared_ptr<Scheduler> scheduler = SystemScheduler();
};

class BrenvaultService final : public platform::ServiceControlHandler {
 public:
  BrenvaultService(Logger logger, Store& store, ServiceParts parts, ServiceTiming timing = {});
  ~BrenvaultService() override;
  BrenvaultService(const BrenvaultService&) = delete;
  BrenvaultService& operator=(const BrenvaultService&) = delete;

  // Starts the control server and the background loops.
  [[nodiscard]] Status Start();
  // The shutdown sequence; runs once however often it is called.
  void Stop();
  int Execute(platform::ServiceControlQueue& requests, platform::ServiceStatusReporter& status) override;

  // One pass of the pairing check; it runs at start and then on every tick.
  void RunPairingCheck();

 private:
  void CleanUpLogs();

  Logger logger_;
  Store& store_;
  ServiceParts parts_;
  ServiceTiming timing_;
  std::stop_source stop_;
  std::once_flag stop_once_;

  // Private to the pairing check.
  std::mutex check_mutex_;
  bool stopped_ = false;
  bool auto_sync_started_ = false;
  std::optional<SystemTime> last_launch_attempt_;

  // Declared last: destroyed first, they wait for a run in progress while the rest is still there.
  Timer pairing_checks_;
  Timer log_cleanups_;
  Timer update_checks_;
};

}  // namespace brenvault
