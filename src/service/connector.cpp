/*
 * Builds the connector's parts from the bottom up, each from parts and options already there, and
 * hands the set back by value. The parts refer to one another by plain reference, which survives
 * the move of the Connector because each part sits in its own heap allocation. One scheduler is
 * threaded through the sync, the state stores, the control server and the host, so their timing
 * follows a single source.
 */
#include "service/connector.h"

#include "service/auth_policy.h"
#include "service/update_check_builder.h"

namespace brenvault {

Connector::~Connector() = default;

namespace {

// Whatever scheduler the caller left in `options.sync` is overwritten, so the two can't disagree.
sync::SyncOptions SyncOptionsOn(const ConnectorOptions& options) {
  sync::SyncOptions sync = options.sync;
  sync.scheduler = options.scheduler;
  return sync;
}

ServiceTiming HostTimingOn(const ConnectorOptions& options) {
  ServiceTiming timing = options.host;
  timing.scheduler = options.scheduler;
  return timing;
}

// What the service host runs.
ServiceParts HostParts(const Connector& parts) {
  // These copies share ownership with the Connector. They are taken as they stand at the call, so
  // the four parts must be built before this runs; a part still unset would reach the host as
  // null.
  ServiceParts host;
  host.launcher = parts.launcher;
  host.sync = parts.sync;
  host.control_server = parts.control_server;
  host.update_checker = parts.update_checker;
  return host;
}

}  // namespace

Connector BuildConnector(Store& store, const ConnectorOptions& options) {
  const Logger& logger = options.logger;
  Connector parts;
  parts.launcher = options.launcher;
  parts.tally =
      std::make_unique<tally::Client>(tally::NewClient(store, logger, options.http, options.tally_timeout));
  parts.cloud = std::make_unique<api::Client>(store, logger, options.http,
                                              UnpairedServicePolicy(store, options.launcher, logger));
  parts.companies = std::make_unique<api::CompanyService>(*parts.cloud, store, logger);
  parts.exporter = std::make_unique<sync::BulkExporter>(logger, options.http, options.export_folder);
  logger.Info("[INIT] BulkExporter ready");
  parts.sync_state =
      std::make_unique<sync::StateStores>(store.DataDir(), logger, options.scheduler->AsClock());
  parts.sync =
      std::make_shared<sync::Service>(sync::SyncCollaborators{*parts.tally, *parts.cloud, *parts.companies,
                                                              *parts.exporter, store, *parts.sync_state},
                                      logger, SyncOptionsOn(options));
  // Update checks report to the updater's log, the cloud calls they make included.
  UpdateCheckParts update_check =
      BuildUpdateCheck(store, options.updater_logger, options.http, options.launcher);
  // Moving the pointer leaves the client at its address, so the checker's reference to it still
  // holds.
  parts.updates_cloud = std::move(update_check.cloud);
  parts.update_checker = std::move(update_check.checker);
  parts.handler =
      std::make_shared<ServiceHandler>(*parts.sync, *parts.tally, store, parts.update_checker, logger);
  parts.control_server = std::make_shared<ipc::Server>(parts.handler, logger, options.control_port,
                                                       /*key_path=*/std::string(), options.scheduler);
  parts.host = std::make_unique<BrenvaultService>(logger, store, HostParts(parts), HostTimingOn(options));
  return parts;
}

}  // namespace brenvault
