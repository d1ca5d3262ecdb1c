// brenvault-service: builds the service's parts in order, then runs under the service manager or in
// a console until stopped.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/store.h"
#include "core/build_info.h"
#include "core/scheduler.h"
#include "launcher/launcher.h"
#include "logging/diagnostic_leveler.h"
#include "logging/retention.h"
#include "logging/setup.h"
#include "manual/manual.h"
#include "platform/paths.h"
#include "platform/service_host.h"
#include "platform/signals.h"
#include "service/brenvault_service.h"
#include "service/connector.h"

namespace brenvault {
namespace {

constexpr char kServiceName[] = "BrenvaultSyncService";

void PrintToStderr(const std::string& text) { static_cast<void>(std::fputs(text.c_str(), stderr)); }

// Every stream dates its lines and files by the process's time source.
StreamOptions StreamsOn(const Scheduler& time) {
  StreamOptions options;
  options.clock = time.AsClock();
  return options;
}

// Run by hand, the console also shows what goes to the log file.
LogStreamCloser SetupLogging(bool mirror_to_console, const Scheduler& time) {
  if (Status cleaned = CleanupLogs(DefaultRetentionPolicies()); !cleaned) {
    PrintToStderr("Failed to clean old logs: " + cleaned.error().Text() + "\n");
  }
  StreamOptions options = StreamsOn(time);
  if (mirror_to_console) options.mirror = StderrSink();
  auto closer = SetupDefaultLogger("service", RuntimeLeveler(), options);
  if (!closer) {
    PrintToStderr("Failed to setup service logging: " + closer.error().Text() + "\n");
    return {};
  }
  return std::move(*closer);
}

std::pair<Logger, LogStreamCloser> SetupUpdaterLogger(const Scheduler& time) {
  auto stream = SetupLogger("updater", RuntimeLeveler(), StreamsOn(time));
  if (!stream) return {DefaultLogger(), LogStreamCloser()};
  return {stream->logger, std::move(stream->closer)};
}

void LogBanner(const Logger& logger) {
  logger.Info(std::string(60, '='));
  logger.Info("[START] Brenvault Sync Service starting...");
  logger.Info("[START] Build",
              {{"version", std::string(kConnectorVersion) + " (g++ " + kCompilerVersion + ")"}});
  logger.Info("[START] Platform", {{"platform", platform::PlatformName()}});
}

void LogConfigSummary(const Logger& logger, const Store& store) {
  logger.Info("[START] Connector ID", {{"id", store.GetConnectorID()}});
  logger.Info("[START] API Base URL", {{"url", store.GetAPIBaseURL()}});
  logger.Info("[START] Tally Host",
              {{"host", store.GetTallyHost() + ":" + std::to_string(store.GetTallyPort())}});
  logger.Info("[START] Auto-sync", {{"enabled", store.GetAutoSync()}});
  logger.Info("[START] Sync interval", {{"minutes", store.GetSyncIntervalMinutes()}});
  logger.Info(std::string(60, '='));
}

int Run() {
  platform::BlockTerminationSignals();
  // Every part of this process reads the time of day from one source.
  const std::shared_ptr<Scheduler> time = SystemScheduler();
  const auto service_start = platform::IsServiceStart();
  LogStreamCloser service_stream = SetupLogging(service_start.ok() && !*service_start, *time);
  const Logger logger = DefaultLogger();
  LogBanner(logger);

  if (!service_start) {
    logger.Error("[FATAL] Failed to detect service mode", {{"error", service_start.error()}});
    std::_Exit(1);
  }

  logger.Info("[INIT] Creating ConfigStore...");
  // The service runs as root: settings only administrators change are read from their own file, made
  // once from config.json on the first start after an upgrade.
  StoreOptions store_options;
  store_options.advise_on_earlier_settings = true;
  store_options.clock = time->AsClock();
  Store store(logger, std::move(store_options));
  ApplyDiagnosticLoggingUntil(store.GetDiagnosticLoggingUntil());
  LogConfigSummary(logger, store);

  logger.Info("[INIT] Creating services...");
  auto [updater_logger, updater_stream] = SetupUpdaterLogger(*time);

  ConnectorOptions options(logger, updater_logger, ProcessLauncher());
  options.scheduler = time;
  Connector connector = BuildConnector(store, options);
  auto polling_stream = SetupLogger("ipc-polling", RuntimeLeveler(), StreamsOn(*time));
  if (polling_stream)
    connector.control_server->SetPollingLogger(polling_stream->logger.With({{"component", "IPCPolling"}}));
  BrenvaultService& service = *connector.host;

  if (*service_start) {
    logger.Info(std::string("[SCM] Running as ") + platform::ServiceManagerName());
    auto ran = platform::RunServiceDispatcher(kServiceName, service);
    if (!ran) {
      logger.Error("[FATAL] Service run failed", {{"error", ran.error()}});
      std::_Exit(1);
    }
    if (*ran != 0) std::_Exit(*ran);
  } else {
    logger.Info("[DEBUG] Running in console mode (not as service)");
    if (Status started = service.Start(); !started) {
      logger.Error("[FATAL] Failed to start", {{"error", started.error()}});
      std::_Exit(1);
    }
    logger.Info("[DEBUG] Press Ctrl+C to stop...");
    (void)platform::WaitForTerminationSignal();
    logger.Info("[DEBUG] Shutdown signal received, stopping...");
    service.Stop();
  }

  updater_stream.Close();
  if (polling_stream) polling_stream->closer.Close();
  service_stream.Close();
  // A sync still running is not waited for: it ends with the process. Every file it writes is
  // replaced atomically, so ending here loses nothing that was saved.
  std::_Exit(0);
}

}  // namespace
}  // namespace brenvault

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    static_cast<void>(std::fputs(brenvault::UsageText(brenvault::ServiceManual()).c_str(), stdout));
    return 0;
  }
  if (first == "--version") {
    std::printf("brenvault-service %s\n", brenvault::kConnectorVersion);
    return 0;
  }
  try {
    return brenvault::Run();
  } catch (const std::exception& failure) {
    // Out of memory or threads at start: say so, and let the service manager restart us.
    brenvault::PrintToStderr(std::string("brenvault-service: ") + failure.what() + "\n");
    return 1;
  }
}
