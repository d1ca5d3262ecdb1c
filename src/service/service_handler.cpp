/*
 * Answers control requests by comparing the request's type with the known ones in turn and
 * returning from the first match. Slow work whose outcome the caller doesn't wait for, a sync or
 * an update check, is posted to the background runner and acknowledged at once. The other requests
 * are answered on the calling thread, and what they return as data is JSON text.
 */
#include "service/service_handler.h"

#include "config/settings_access.h"
#include "config/settings_table.h"
#include "core/build_info.h"
#include "logging/diagnostic_leveler.h"
#include "logging/log_budget.h"

namespace brenvault {
namespace {

template <typename Write>
std::string Encoded(Write write) {
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  write(json);
  return json.text();
}

}  // namespace

ServiceHandler::ServiceHandler(sync::Service& sync, tally::Client& tally, Store& store,
                               std::shared_ptr<UpdateCheck> updates, const Logger& logger)
    : sync_(sync), tally_(tally), store_(store), updates_(std::move(updates)), logger_(logger) {}

ipc::Response ServiceHandler::HandleRequest(const ipc::Request& request) {
  const std::string& type = request.type;
  if (type == ipc::request_type::kSyncNow) {
    logger_.Info("[SYNC] Manual sync triggered");
    // The acknowledgement says only that the sync was queued; its result is dropped here and shows
    // up in later status answers or the log. Capturing `this` holds because the runner is
    // destroyed before the members the task uses.
    background_.Post([this] { (void)sync_.SyncManualNow(); });
    return {ipc::answer_type::kAcknowledged, std::nullopt, ""};
  }
  if (type == ipc::request_type::kGetConfig) {
    ConnectorConfig config = store_.GetAll();
    // Works on the local `config`, so the secrets are gone before anything is encoded.
    RemoveSecrets(config);
    return {ipc::answer_type::kConfig, Encoded([&](JsonWriter& json) { WriteConnectorConfig(json, config); }),
            ""};
  }
  if (type == ipc::request_type::kGetStatus) {
    SyncStatus status = sync_.GetStatus();
    // Without an update checker the release fields stay as the sync service's status left them.
    if (updates_) {
      ReleaseStatus releases = updates_->Releases();
      status.package_update = std::move(releases.package_update);
      status.refused_release = std::move(releases.refused_release);
      status.release_signed_by = std::move(releases.signed_by);
    }
    status.test_build = kTestBuild;
    return {ipc::answer_type::kStatus, Encoded([&](JsonWriter& json) { WriteJson(json, status); }), ""};
  }
  if (type == ipc::request_type::kSetConfig) {
    // The channel serves connector users too: what only administrators may set, and credentials
    // (which arrive through pairing), are refused whole, before anything is written.
    if (Status allowed = CheckConnectorUserSettings(request.payload); !allowed) {
      logger_.Warn("[CONFIG] Configuration change refused", {{"error", allowed.error()}});
      return ipc::ErrorResponse(allowed.error().Text());
    }
    logger_.Info("[CONFIG] Configuration updated via IPC");
    if (request.payload.is_object()) {
      // The store is re-read before the payload goes in. The diagnostic deadline is then taken
      // from the store, not from the payload, so it is applied the same way whether or not this
      // change mentions it.
      store_.Reload();
      store_.SetAll(request.payload);
      ApplyDiagnosticLoggingUntil(store_.GetDiagnosticLoggingUntil());
    }
    return {ipc::answer_type::kAcknowledged, std::nullopt, ""};
  }
  if (type == ipc::request_type::kTestTally) {
    logger_.Info("[TALLY] Testing connection...");
    // Holds up the caller until Tally answers or the attempt fails. No connection is a normal
    // answer, "false", not an error response.
    const bool connected = tally_.TestConnection();
    logger_.Info("[TALLY] Connection test result", {{"connected", connected}});
    return {ipc::answer_type::kTallyConnected, connected ? "true" : "false", ""};
  }
  if (type == ipc::request_type::kCheckUpdates) {
    logger_.Info("[UPDATER] Manual check requested");
    // The task takes its own share of the checker, which therefore lives until the check has
    // ended.
    if (updates_) background_.Post([updates = updates_] { (void)updates->CheckAndApply(); });
    return {ipc::answer_type::kAcknowledged, std::nullopt, ""};
  }
  if (type == ipc::request_type::kGetTallyCompanies) {
    logger_.Info("[TALLY] Fetching companies...");
    auto companies = tally_.GetCompanies();
    if (!companies) {
      logger_.Error("[TALLY] Failed to fetch companies", {{"error", companies.error()}});
      return ipc::ErrorResponse(companies.error().Text());
    }
    logger_.Info("[TALLY] Found companies", {{"count", companies->size()}});
    return {ipc::answer_type::kTallyCompanies, Encoded([&](JsonWriter& json) {
              json.BeginArray();
              // No open companies still gives a valid answer, the empty array.
              for (const tally::Company& company : *companies) {
                WriteJson(json, TallyCompany{company.name, company.start_date, company.end_date});
              }
              json.EndArray();
            }),
            ""};
  }
  // Reached only when no type above matched. The log gets an excerpt of the type, while the answer
  // repeats it whole.
  logger_.Warn("[IPC] Unknown request type", {{"type", LogExcerpt(type)}});
  return ipc::ErrorResponse("Unknown request type: " + type);
}

}  // namespace brenvault
