// brenvault-service: builds the service's parts in order, then runs under the service manager or in
// a console until stopped.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "api/client.h"
#include "api/company_service.h"
#include "config/store.h"
#include "core/build_info.h"
#include "ipc_server/server.h"
#include "launcher/launcher.h"
#include "logging/diagnostic_leveler.h"
#include "logging/retention.h"
#include "logging/setup.h"
#include "manual/manual.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "platform/service_host.h"
#include "platform/signals.h"
#include "service/auth_policy.h"
#include "service/brenvault_service.h"
#include "service/service_handler.h"
#include "sync/bulk_exporter.h"
#include "sync/sync_service.h"
#include "tally/client.h"
#include "update/checker.h"

namespace brenvault {
namespace {

constexpr char kServiceName[] = "BrenvaultSyncService";

void PrintToStderr(const std::string& text) { static_cast<void>(std::fputs(text.c_str(), stderr)); }

// Run by hand, the console also shows what goes to the log file.
LogStreamCloser SetupLogging(bool mirror_to_console) {
  if (Status cleaned = CleanupLogs(DefaultRetentionPolicies()); !cleaned) {
    PrintToStderr("Failed to clean old logs: " + cleaned.error().Text() + "\n");
  }
  StreamOptions options;
  if (mirror_to_console) options.mirror = StderrSink();
  auto closer = SetupDefaultLogger("service", RuntimeLeveler(), options);
  if (!closer) {
    PrintToStderr("Failed to setup service logging: " + closer.error().Text() + "\n");
    return {};
  }
  return std::move(*closer);
}

std::pair<Logger, LogStreamCloser> SetupUpdaterLogger() {
  auto stream = SetupLogger("updater", RuntimeLeveler());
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
  const auto service_start = platform::IsServiceStart();
  LogStreamCloser service_stream = SetupLogging(service_start.ok() && !*service_start);
  const Logger logger = DefaultLogger();
  LogBanner(logger);

  if (!service_start) {
    logger.Error("[FATAL] Failed to detect service mode", {{"error", service_start.error()}});
    std::_Exit(1);
  }

  logger.Info("[INIT] Creating ConfigStore...");
  Store store(logger);
  ApplyDiagnosticLoggingUntil(store.GetDiagnosticLoggingUntil());
  LogConfigSummary(logger, store);

  logger.Info("[INIT] Creating services...");
  auto [updater_logger, updater_stream] = SetupUpdaterLogger();

  // One HTTP client for the whole program: Tally, the cloud and uploads share its connections.
  const std::shared_ptr<net::HttpClient> http = net::MakeHttpClient();
  tally::Client tally_client = tally::NewClient(store, logger, http);
  api::Client api_client(store, logger, http, UnpairedServicePolicy(store, ProcessLauncher(), logger));
  api::CompanyService company_service(api_client, store, logger);
  sync::BulkExporter bulk_exporter(logger, http);
  logger.Info("[INIT] BulkExporter ready");
  sync::StateStores sync_state(store.DataDir(), logger);
  auto sync_service = std::make_shared<sync::Service>(
      sync::SyncCollaborators{tally_client, api_client, company_service, bulk_exporter, store, sync_state},
      logger);
  api::Client updates_api_client(store, updater_logger, http,
                                 UnpairedServicePolicy(store, ProcessLauncher(), updater_logger));
  auto update_checker = std::make_shared<UpdateCheckOf<update::Checker>>(
      std::make_shared<update::Checker>(updates_api_client, updater_logger));
  auto handler = std::make_shared<ServiceHandler>(*sync_service, tally_client, store, update_checker, logger);
  auto control_server = std::make_shared<ipc::Server>(handler, logger);
  auto polling_stream = SetupLogger("ipc-polling", RuntimeLeveler());
  if (polling_stream)
    control_server->SetPollingLogger(polling_stream->logger.With({{"component", "IPCPolling"}}));

  ServiceParts parts;
  parts.launcher = ProcessLauncher();
  parts.sync = std::make_shared<AutoSyncOf<sync::Service>>(sync_service);
  parts.control_server = std::make_shared<ControlServerOf<ipc::Server>>(control_server);
  parts.update_checker = update_checker;
  BrenvaultService service(logger, store, parts);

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
