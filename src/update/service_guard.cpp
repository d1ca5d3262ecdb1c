/*
 * Waits for an updater process to end, then starts the service if it was left down.
 */
#include "update/service_guard.h"

#include "platform/processes.h"

namespace brenvault::update {

Status KeepServiceRunningAfter(int64_t pid, const ConnectService& connect_service, const Logger& logger) {
  // Must come first: a running updater stops and starts the service itself, so an earlier look
  // could mistake its planned stop for a failure.
  platform::WaitForProcessEnd(pid);
  auto service = connect_service();
  if (!service) return service.error().Wrap("cannot reach the service manager");
  using platform::ServiceRunState;
  auto state = (*service)->RunState();
  // A state that cannot be read counts as not running, so a start is still tried.
  if (state && (*state == ServiceRunState::kRunning || *state == ServiceRunState::kStarting)) return Ok();
  logger.Warn("The updater ended and left the service stopped; starting it",
              {{"state", state ? std::string(platform::ServiceRunStateName(*state)) : state.error().Text()}});
  if (Status started = (*service)->Start(); !started) return started.error().Wrap("failed to start service");
  return Ok();
}

}  // namespace brenvault::update
