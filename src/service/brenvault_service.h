// The service program's control object: start, the pairing-check and retention loops, stop, and the
// service-manager entry.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "config/store.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "platform/service_host.h"
#include "service/components.h"

namespace brenvault {

// The parts later built into the service; each may be absent while the program grows.
struct ServiceParts {
  std::shared_ptr<AutoSyncControl> sync;
  std::shared_ptr<ControlServer> control_server;
  std::shared_ptr<AppLauncher> launcher;
  std::shared_ptr<PeriodicUpdateCheck> update_checker;
};

struct ServiceTiming {
  std::chrono::milliseconds pairing_check_interval = std::chrono::seconds(30);
  std::chrono::milliseconds launch_spacing = std::chrono::seconds(60);
  std::chrono::milliseconds retention_interval = std::chrono::hours(1);
  Clock clock = SystemClock();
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

  // One pass of the pairing check; the loop runs it at once and then on every tick.
  void RunPairingCheck();

 private:
  void AuthCheckLoop(const std::stop_token& stop);
  void LogCleanupLoop(const std::stop_token& stop);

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

  std::jthread auth_loop_;
  std::jthread cleanup_loop_;
  std::jthread update_loop_;
};

}  // namespace brenvault
