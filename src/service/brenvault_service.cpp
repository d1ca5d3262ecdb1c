/*
 * Keeps auto-sync in step with pairing and runs the log sweep and update check on timers. Execute
 * calls Start, then waits on the control queue until a stop or shutdown command leads to Stop. A
 * pairing check may still be running when Stop is called; the two meet at stopped_, which is read
 * and set under check_mutex_.
 */
#include "service/brenvault_service.h"

#include "logging/retention.h"

namespace brenvault {

using platform::ServiceCommand;
using platform::ServiceState;

BrenvaultService::BrenvaultService(Logger logger, Store& store, ServiceParts parts, ServiceTiming timing)
    : logger_(std::move(logger)), store_(store), parts_(std::move(parts)), timing_(std::move(timing)) {}

BrenvaultService::~BrenvaultService() {
  // The timers end once a run in progress returns.
  stop_.request_stop();
}

// A control server that fails to start ends this before any timer exists, so no loop is left
// running.
Status BrenvaultService::Start() {
  if (parts_.control_server) {
    logger_.Info("[IPC] Starting IPC server...");
    if (Status started = parts_.control_server->Start(); !started) {
      return started.error().Wrap("failed to start IPC server");
    }
  }
  Scheduler& scheduler = *timing_.scheduler;
  pairing_checks_ = scheduler.Every({}, timing_.pairing_check_interval, [this] { RunPairingCheck(); });
  // The first sweep waits a full interval, while the pairing and update checks have an empty first
  // delay and so run at once.
  log_cleanups_ =
      scheduler.Every(timing_.retention_interval, timing_.retention_interval, [this] { CleanUpLogs(); });
  if (parts_.update_checker) {
    update_checks_ = scheduler.Every({}, timing_.update_check_interval,
                                     [checker = parts_.update_checker] { (void)checker->CheckAndApply(); });
  }
  logger_.Info("[START] Brenvault Sync Service ready.");
  return Ok();
}

void BrenvaultService::Stop() {
  std::call_once(stop_once_, [this] {
    logger_.Info("[SHUTDOWN] Stopping service...");
    // Wakes an Execute still waiting in Pop, which then returns 0.
    stop_.request_stop();
    pairing_checks_.Stop();
    log_cleanups_.Stop();
    update_checks_.Stop();
    {
      // A pairing check in flight must not start auto-sync again once it has been stopped.
      std::lock_guard lock(check_mutex_);
      stopped_ = true;
    }
    if (parts_.sync) parts_.sync->StopAutoSync();
    if (parts_.control_server) parts_.control_server->Stop();
    logger_.Info("[SHUTDOWN] Service stopped.");
  });
}

int BrenvaultService::Execute(platform::ServiceControlQueue& requests,
                              platform::ServiceStatusReporter& status) {
  status.Report({ServiceState::kStartPending, false, 0});
  logger_.Info("[SCM] Service Execute called, initializing...");
  if (Status started = Start(); !started) {
    logger_.Error("[SCM] Failed to start service", {{"error", started.error()}});
    return 1;
  }
  status.Report({ServiceState::kRunning, true, 0});
  logger_.Info("[SCM] Service reported Running to SCM");

  for (;;) {
    const auto request = requests.Pop(stop_.get_token());
    if (!request) return 0;  // stopped from elsewhere
    const auto command = static_cast<ServiceCommand>(request->command);
    if (command == ServiceCommand::kStop || command == ServiceCommand::kShutdown) break;
    if (command == ServiceCommand::kInterrogate) {
      status.Report(request->current_status);
      continue;
    }
    logger_.Warn("[SCM] Unexpected control request", {{"cmd", request->command}});
  }
  logger_.Info("[SCM] Stop/Shutdown requested");
  status.Report({ServiceState::kStopPending, false, 0});
  Stop();
  return 0;
}

void BrenvaultService::RunPairingCheck() {
  store_.Reload();  // the desktop app pairs by writing the file itself
  const bool paired = store_.IsPaired();
  const bool auto_sync = store_.GetAutoSync();
  // Held across StartAutoSync, so Stop sets stopped_ either before this point, and the check does
  // nothing, or after the check, and its own StopAutoSync ends what was started here.
  std::unique_lock lock(check_mutex_);
  if (stopped_) return;

  if (paired) {
    if (auto_sync && !auto_sync_started_ && parts_.sync) {
      logger_.Info("[AUTH] Now paired, starting auto-sync");
      parts_.sync->StartAutoSync();
      auto_sync_started_ = true;
    }
    // Forgets the last try, so a pairing lost later brings the app up at once instead of waiting
    // out the spacing.
    last_launch_attempt_.reset();
    return;
  }

  // The flag is set only where parts_.sync was non-null, so the pointer needs no test here.
  if (auto_sync_started_) {
    logger_.Warn("[AUTH] Authentication lost, stopping auto-sync");
    parts_.sync->StopAutoSync();
    auto_sync_started_ = false;
  }
  // With the default 30 s checks and 60 s spacing, a try at 0 s holds back the check at 30 s, and
  // a check at 60 s or later tries again.
  const bool launch_due =
      !last_launch_attempt_ || timing_.scheduler->Now() - *last_launch_attempt_ >= timing_.launch_spacing;
  if (launch_due && parts_.launcher) {
    last_launch_attempt_ = timing_.scheduler->Now();
    lock.unlock();  // a launch can take seconds; Stop must not wait for it
    (void)parts_.launcher->LaunchApp(logger_);
  }
}

void BrenvaultService::CleanUpLogs() {
  if (Status cleaned = CleanupLogsIn(store_.LogsDir(), DefaultRetentionPolicies(), timing_.scheduler->Now());
      !cleaned) {
    logger_.Warn("[LOGS] Retention cleanup failed", {{"error", cleaned.error()}});
  }
}

}  // namespace brenvault
