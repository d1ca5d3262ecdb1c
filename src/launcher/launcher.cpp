/*
 * Starts the desktop app at most once at a time and not again soon after a success. LaunchApp
 * holds the guards and hands the work to Launch, which first tries a start in the user's session
 * under a time limit and then a direct start. The guard fields are touched only under the mutex,
 * which is free while a launch runs.
 */
#include "launcher/launcher.h"

#include <future>
#include <thread>

namespace brenvault {

UserSessionLauncher::UserSessionLauncher(std::shared_ptr<platform::SessionLauncher> platform,
                                         LauncherTiming timing)
    : platform_(std::move(platform)), timing_(std::move(timing)) {}

// A skipped request also returns Ok, so Ok does not prove that this call started anything.
Status UserSessionLauncher::LaunchApp(const Logger& logger) {
  {
    std::lock_guard lock(mutex_);
    if (in_progress_) {
      logger.Info("[LAUNCHER] Launch already in progress, skipping duplicate request");
      return Ok();
    }
    // With the default cooldown of 10 hours, a success at 08:00 blocks requests until just before
    // 18:00; one at exactly 18:00 goes through.
    if (last_success_ && timing_.clock() - *last_success_ < timing_.cooldown) {
      logger.Info("[LAUNCHER] Skipping app launch (cooldown active)");
      return Ok();
    }
    // Set before the lock is released, so a second caller returns at once instead of waiting out a
    // slow launch.
    in_progress_ = true;
  }
  Status result = Launch(logger);
  std::lock_guard lock(mutex_);
  // Only a success starts the cooldown; after a failure the next request tries again immediately.
  if (result.ok()) last_success_ = timing_.clock();
  in_progress_ = false;
  return result;
}

Status UserSessionLauncher::Launch(const Logger& logger) {
  // The answer only shapes the log: a running app, or a failed check, still goes on to the launch
  // below.
  auto running = platform_->IsAppRunning();
  if (!running) {
    logger.Warn("[LAUNCHER] Failed to create process snapshot", {{"error", running.error()}});
  } else if (*running) {
    logger.Info("[LAUNCHER] App already running; triggering activation flow");
  }
  auto path = platform_->ResolveAppPath();
  if (!path) {
    logger.Error("[LAUNCHER] Could not resolve app path", {{"error", path.error()}});
    return path.error().Wrap("failed to resolve app path");
  }
  logger.Info("[LAUNCHER] Resolved app path", {{"path", *path}});

  // The session start runs in a task of its own so a hanging system call cannot hold the caller;
  // a late result is dropped.
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> outcome = promise->get_future();
  // The task captures copies and shares ownership of the promise, because it may outlive this
  // call. The future comes from a promise, not std::async, so its destructor does not wait for the
  // thread.
  std::thread([promise, platform = platform_, logger, app = *path] {
    try {
      const auto found = [&](const std::string& session_id) {
        logger.Info("[LAUNCHER] Found active session", {{"sessionID", session_id}});
        logger.Debug("[LAUNCHER] Starting the app as the session's user", {{"appPath", app}});
      };
      auto launched = platform->LaunchInUserSession(app, found);
      if (launched) {
        logger.Info("[LAUNCHER] App launched in user session",
                    {{"pid", launched->pid}, {"sessionID", launched->session_id}, {"path", app}});
      }
      if (launched && !launched->without_manager.empty()) {
        logger.Warn(
            "[LAUNCHER] The user's service manager did not start the app; started as the user instead",
            {{"error", launched->without_manager}});
      }
      promise->set_value(launched ? Ok() : Status(launched.error()));
    } catch (const std::exception& failure) {
      // An exception leaving a thread would end the process; as an error it leads to the fallback
      // instead.
      promise->set_value(Error(std::string("panic in WTS launch: ") + failure.what()));
    }
  }).detach();

  // The timeout is the assumed outcome, replaced only if the task reports in time. The cast drops
  // fractions: a limit of 1500 ms reads "1s".
  Status result = Error(
      "WTS launch timed out after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing_.session_start_limit).count()) +
      "s");
  if (outcome.wait_for(timing_.session_start_limit) == std::future_status::ready) result = outcome.get();
  if (!result.ok()) {
    logger.Warn("[LAUNCHER] Session 0 launch failed, trying direct exec fallback",
                {{"error", result.error()}});
    // Runs on the caller's own thread, outside the time limit above.
    auto launched = platform_->LaunchDirect(*path);
    if (!launched) {
      // The last refusal is the one that says why no app came up: callers only count the outcome.
      logger.Error("[LAUNCHER] The app could not be started", {{"error", launched.error()}, {"path", *path}});
      return launched.error();
    }
    logger.Info("[LAUNCHER] App launched directly (fallback)", {{"pid", launched->pid}, {"path", *path}});
    result = Ok();
  }
  return result;
}

std::shared_ptr<AppLauncher> ProcessLauncher() {
  // Built on first use and then shared, so all callers meet the same cooldown and in-progress
  // flag.
  static const auto launcher = std::make_shared<UserSessionLauncher>(platform::MakeSessionLauncher());
  return launcher;
}

}  // namespace brenvault
