// updater: applies a pending update ("--apply") or runs the daily update check ("--check").
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/scheduler.h"
#include "logging/diagnostic_leveler.h"
#include "logging/retention.h"
#include "logging/setup.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "service/update_check_builder.h"
#include "update/apply.h"
#include "update/service_guard.h"
#include "update/switches.h"
#include "update/updater_config.h"

namespace brenvault {
namespace {

// Turns the command line into one mode of work and its exit code: 2 for switches that do not
// parse, 1 when the chosen work fails, 0 otherwise, also when a check is skipped. Run settles
// errors and help before a log is opened; each working mode then calls SetupLogging, takes the
// default logger and closes the log stream last. Apply starts this same program again in guard
// mode before it begins the update. Check keeps the time of its last finished check in the updater
// config, which holds it to one successful check a day.
void PrintToStderr(const std::string& text) { platform::WriteToStandardError(text); }

// The last resort when the data folder's log cannot be opened: a file in the temporary folder.
class AppendFileSink final : public LogSink {
 public:
  explicit AppendFileSink(platform::OutputFile file) : file_(std::move(file)) {}
  // The lock keeps the lines of threads in this process from mixing; the file is opened shared,
  // and the mutex does not reach writers in another process.
  Status Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    return file_.Write(line);
  }

 private:
  std::mutex mutex_;
  platform::OutputFile file_;
};

// Tries the data folder's log, then the temporary file, then goes on with an empty closer: a
// failure to log is told on standard error and never stops the updater.
LogStreamCloser SetupLogging() {
  if (Status cleaned = CleanupLogs(DefaultRetentionPolicies()); !cleaned) {
    PrintToStderr("Failed to clean old logs: " + cleaned.error().Text() + "\n");
  }
  auto closer = SetupDefaultLogger("updater", RuntimeLeveler());
  if (closer) return std::move(*closer);
  PrintToStderr("Failed to setup updater logging in ProgramData: " + closer.error().Text() + "\n");
  const std::string fallback = platform::SystemTempFolder() + "/brenvault-updater.log";
  auto file = platform::OutputFile::OpenForAppend(fallback, platform::FileAccess::kShared);
  if (!file) {
    PrintToStderr("Failed to setup updater temp fallback logging: " + file.error().Text() + "\n");
    return {};
  }
  // The logger holds the sink through a shared pointer, and the sink owns the file, so the
  // fallback stays open after this function returns an empty closer.
  Logger logger(std::make_shared<AppendFileSink>(std::move(*file)), RuntimeLeveler());
  SetDefaultLogger(logger.With({{"stream", "updater"}, {"fallback", "temp"}}));
  return {};
}

update::ApplyCollaborators Collaborators(std::shared_ptr<net::HttpClient> http, const Logger& logger) {
  update::ApplyCollaborators collaborators;
  collaborators.http = std::move(http);
  collaborators.connect_service = [] { return platform::ConnectToConnectorService(); };
  // The logger is captured by value, so the callback does not depend on the caller's reference. A
  // program that could not be ended is only logged: the callback returns nothing, so the update is
  // not told.
  collaborators.end_processes = [logger](const std::string& name) {
    if (auto ended = platform::EndProcessesNamed(name); !ended) {
      logger.Warn("Could not end running app", {{"program", name}, {"error", ended.error()}});
    }
  };
  return collaborators;
}

// Where nothing else starts the service once this updater ends, a second updater process watches
// this one: killed after it stopped the service, this updater must not leave the connector down.
void StartServiceGuard(const Logger& logger) {
  if (platform::ServiceManagerRestartsServiceAfterUpdater()) return;
  const std::string self = platform::InstallFolder() + "/" + platform::ProgramFileName("updater");
  // For an updater with process ID 4321 the guard is started with "--service-guard=4321", which
  // brings it to GuardService. Without a guard the update still goes on, with a warning.
  const Status started = platform::StartProgramOutsideService(
      self, {"--service-guard=" + std::to_string(platform::CurrentProcessID())});
  if (!started) logger.Warn("Could not start the service guard", {{"error", started.error()}});
}

// The pid is that of the updater to watch, not of the service. The connection is passed as a
// function, so it is made when it is asked for and not while the updater may still be replacing
// the service.
int GuardService(const Logger& logger, int64_t pid) {
  const Status kept = update::KeepServiceRunningAfter(
      pid, [] { return platform::ConnectToConnectorService(); }, logger);
  if (!kept) {
    logger.Error("Could not start the service after the updater ended", {{"error", kept.error()}});
    return 1;
  }
  return 0;
}

int Apply(const Logger& logger, const std::shared_ptr<Scheduler>& time) {
  Store store(logger);
  ApplyDiagnosticLoggingUntil(store.GetDiagnosticLoggingUntil());
  logger.Info("Starting update application process...");
  // The guard has to run before ApplyUpdate: started later, it would miss an updater killed in
  // between.
  StartServiceGuard(logger);
  update::ApplyOptions options;
  options.install_folder = platform::InstallFolder();
  options.temp_folder = platform::SystemTempFolder();
  options.time = time;
  const Status applied = update::ApplyUpdate(logger, Collaborators(net::MakeHttpClient(), logger), options);
  if (!applied) {
    logger.Error("Update failed", {{"error", applied.error()}});
    return 1;
  }
  logger.Info("Update applied successfully.");
  return 0;
}

int Check(const Logger& logger, const Scheduler& time) {
  logger.Info("Starting independent update check...");
  Store store(logger);
  ApplyDiagnosticLoggingUntil(store.GetDiagnosticLoggingUntil());
  const std::string config_path = platform::InstallFolder() + "/" + update::kUpdaterConfigFile;
  // One reading of the clock serves both the load and the comparison, so midnight cannot fall
  // between them.
  const SystemTime now = time.Now();
  // Skips only when the config loads, holds a time and that time has today's local date; an
  // unreadable config or an unset time lets the check run. Dates are compared, not hours: after a
  // check at 23:50 another may run at 00:10, while one at 00:10 blocks the rest of that day.
  if (auto config = update::LoadUpdaterConfig(config_path, now);
      config && config->last_safety_check != SystemTime{} &&
      LocalDate(config->last_safety_check) == LocalDate(now)) {
    logger.Info("Safety check already ran today, skipping.");
    return 0;
  }
  // Nothing to ask the cloud before pairing: a fresh install's daily check is not a failure.
  if (!store.IsPaired()) {
    // The date is not saved here, so a run later on the day of pairing still checks.
    logger.Info("The connector is not paired: no update check until it is");
    return 0;
  }
  // Only the service brings the desktop app up: this program runs with no right to start it in a
  // user's session.
  UpdateCheckParts update_check =
      BuildUpdateCheck(store, logger, net::MakeHttpClient(), /*launcher=*/nullptr);
  // A failed check returns before the date is saved, so the next run on the same day tries again.
  if (Status checked = update_check.checker->CheckAndApply(); !checked) {
    logger.Error("Update check failed", {{"error", checked.error()}});
    return 1;
  }
  // Loaded afresh so that saving does not put back values read before the check. A load error is
  // carried in the status, and the one log line below reports it like a failed save.
  auto config = update::LoadUpdaterConfig(config_path, time.Now());
  Status saved = config ? Ok() : Status(config.error());
  if (config) {
    config->last_safety_check = time.Now();
    saved = update::SaveUpdaterConfig(config_path, *config);
  }
  // The check itself succeeded, so the exit code stays 0; without the saved date the next run
  // checks again.
  if (!saved) logger.Error("Failed to save updater config", {{"error", saved.error()}});
  logger.Info("Update check completed");
  return 0;
}

int Run(const std::vector<std::string>& args) {
  const update::UpdaterSwitches switches = update::ParseUpdaterSwitches(args);
  const std::string program = platform::ProgramFileName("updater");
  if (!switches.error.empty()) {
    PrintToStderr(switches.error + "\n" + update::UpdaterSwitchList(program));
    return 2;
  }
  if (switches.help) {
    PrintToStderr(update::UpdaterSwitchList(program));
    return 0;
  }
  // Zero means that no guard was asked for; another value is the process ID to watch. This comes
  // before the usage text, as a guard needs neither of the other two switches.
  if (switches.service_guard != 0) {
    LogStreamCloser log_stream = SetupLogging();
    const int code = GuardService(DefaultLogger(), switches.service_guard);
    log_stream.Close();
    return code;
  }
  if (!switches.apply && !switches.check) {
    static_cast<void>(std::fputs(update::UpdaterUsage().c_str(), stdout));
    return 0;
  }
  LogStreamCloser log_stream = SetupLogging();
  const Logger logger = DefaultLogger();
  const std::shared_ptr<Scheduler> time = SystemScheduler();
  // Apply wins if both switches are set. The code is held in a variable so that the log stream can
  // be closed after the last line and before the return.
  const int code = switches.apply ? Apply(logger, time) : Check(logger, *time);
  log_stream.Close();
  return code;
}

}  // namespace
}  // namespace brenvault

int main(int argc, char** argv) { return brenvault::Run(std::vector<std::string>(argv + 1, argv + argc)); }
