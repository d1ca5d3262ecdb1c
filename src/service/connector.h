// The connector's parts built in one place: the service program runs them, and the tests drive the
// same set against the simulators.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/company_service.h"
#include "config/store.h"
#include "core/host_parts.h"
#include "ipc_server/server.h"
#include "launcher/launcher.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "service/brenvault_service.h"
#include "service/service_handler.h"
#include "sync/bulk_exporter.h"
#include "sync/sync_context.h"
#include "sync/sync_service.h"
#include "tally/client.h"
#include "update/checker.h"

namespace brenvault {

// What differs between the service program and a test: where logs go, what brings the app up, the
// sync's pacing, where exports are written and the control port.
struct ConnectorOptions {
  ConnectorOptions(Logger logger_in, Logger updater_logger_in, std::shared_ptr<AppLauncher> launcher_in)
      : logger(std::move(logger_in)),
        updater_logger(std::move(updater_logger_in)),
        launcher(std::move(launcher_in)) {}

  Logger logger;
  Logger updater_logger;
  std::shared_ptr<AppLauncher> launcher;
  // One HTTP client for the whole program: Tally, the cloud and uploads share its connections.
  std::shared_ptr<net::HttpClient> http = net::MakeHttpClient();
  // The one time source: the host's loops, the sync's ticker
  // and the time of day they all go by.
  std::shared_ptr<Scheduler> scheduler = SystemScheduler();
  sync::SyncOptions sync;     // its scheduler is the one above
  ServiceTiming host;         // likewise
  std::string export_folder;  // empty: the system's temporary folder
  int control_port = ipc::kControlPort;
  // How long one Tally request may take, its whole answer included.
  std::chrono::milliseconds tally_timeout{30000};
};

// Owns every part; the members depend on those above them, so they are declared in build order and
// destroyed in reverse.
struct Connector {
  Connector() = default;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  Connector(Connector&&) = default;
  Connector& operator=(Connector&&) = default;
  ~Connector();

  std::shared_ptr<AppLauncher> launcher;
  std::unique_ptr<tally::Client> tally;
  std::unique_ptr<api::Client> cloud;
  std::unique_ptr<api::CompanyService> companies;
  std::unique_ptr<sync::BulkExporter> exporter;
  std::unique_ptr<sync::StateStores> sync_state;
  std::shared_ptr<sync::Service> sync;
  std::unique_ptr<api::Client> updates_cloud;
  std::shared_ptr<update::Checker> update_checker;
  std::shared_ptr<ServiceHandler> handler;
  std::shared_ptr<ipc::Server> control_server;
  // Runs the parts above; declared last, so its loops end before any part goes.
  std::unique_ptr<BrenvaultService> host;
};

// `store` must outlive the connector.
Connector BuildConnector(Store& store, const ConnectorOptions& options);

}  // namespace brenvault
