#include "app/app_bindings.h"

#include <nlohmann/json.hpp>

#include "config/settings_access.h"
#include "config/settings_table.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "ipc/channel_auth.h"
#include "logging/diagnostic_leveler.h"
#include "records/status_records.h"

namespace brenvault::app {
namespace {

using nlohmann::json;

// `what` only names the record in the error text.
Result<json> ParsedRecord(const std::string& text, const char* what) {
  json parsed = ParseJsonBounded(text);
  if (parsed.is_discarded()) return Error(std::string("could not encode the ") + what);
  return parsed;
}

// Starts from the text the config file would hold, so the page sees the same keys and omissions. A
// new credential setting must be marked secret in the settings table, or it will reach the page.
Result<json> PageConfig(const ConnectorConfig& config) {
  auto page = ParsedRecord(ConnectorConfigFileText(config), "configuration");
  if (!page) return page;
  // Credentials stay in this process: the page never needs them, and what a page holds can end up
  // in its console or a screenshot.
  for (const Setting& setting : Settings()) {
    // Erasing a key that was omitted from the text does nothing, so unset secrets need no check.
    if (setting.secret) page->erase(std::string(setting.key));
  }
  return page;
}

// Goes through the record writer and back, so the key names stay defined in WriteJson alone.
Result<json> PageSyncStatus(const SyncStatus& status) {
  JsonWriter writer;
  WriteJson(writer, status);
  return ParsedRecord(writer.text(), "sync status");
}

}  // namespace

// Members are built in the order the class declares them, not the order listed here. store_ must
// stay declared before api_, control_ and pairing_, which take it or its data directory, and api_
// before pairing_.
App::App(const Logger& logger, const std::shared_ptr<net::HttpClient>& http, AppOptions options)
    : store_(logger, std::move(options.store)),
      api_(store_, logger, http),
      control_(logger, http, options.control_port, ipc::ControlKeyPath(store_.DataDir())),
      pairing_(api_, store_, logger),
      logger_(logger.With({{"component", "App"}})) {
  ApplyDiagnosticWindow();
}

void App::ApplyDiagnosticWindow() { ApplyDiagnosticLoggingUntil(store_.GetDiagnosticLoggingUntil()); }

void App::Startup(WindowControl& window) {
  // A bare pointer is kept, so the window must outlive the last window operation. It is atomic, so
  // a call on another thread sees either null or the window.
  window_ = &window;
  logger_.Info("App started");
}

void App::ShowWindow() {
  if (WindowControl* window = window_.load()) window->Show();
}

void App::HideWindow() {
  if (WindowControl* window = window_.load()) window->Hide();
}

void App::Quit() {
  if (WindowControl* window = window_.load()) window->Quit();
}

ConnectorConfig App::GetConfig() {
  store_.Reload();
  // The reloaded file may hold a different diagnostic window, so this process's logging is brought
  // into line with it.
  ApplyDiagnosticWindow();
  return store_.GetAll();
}

Status App::SaveConfig(const json& values) {
  // The page may change what a connector user may change, nothing more; a refusal writes nothing.
  if (Status allowed = CheckConnectorUserSettings(values); !allowed) return allowed;
  // This key's presence sets the order for the whole object: other settings sent with it are also
  // held back when the service refuses.
  if (values.contains("diagnosticLoggingUntil")) {
    // Both processes must log alike during the window: nothing changes here unless the service
    // took it.
    if (Status sent = control_.SetConfig(values); !sent) return sent;
    store_.SetAll(values);
    ApplyDiagnosticWindow();
    return Ok();
  }
  // Without that key the local store comes first, so the values stay set here even when the
  // service cannot be told; the caller still gets that error.
  store_.SetAll(values);
  return control_.SetConfig(values);
}

// The page asks every few seconds: the answer is config.json's as it is now, so an unpair made
// elsewhere (brenvault-cli unpair, the cloud) shows within one check, not at the next full refresh.
bool App::IsPaired() {
  store_.Reload();
  return store_.IsPaired();
}

Result<api::InitConnectorResponse> App::InitPairing() { return pairing_.InitConnector(); }

Result<api::PollStatusResponse> App::PollPairingStatus(const std::string& poll_token) {
  return pairing_.PollForClaimOnce(poll_token);
}

void App::Unpair() {
  // Only the key and secret are cleared; this code leaves the connector ID and fingerprint alone.
  store_.SetAPIKey(std::nullopt);
  store_.SetAPISecret(std::nullopt);
  logger_.Info("Connector unpaired");
}

Result<bool> App::TestTallyConnection() { return control_.TestTally(); }

SyncNowResult App::SyncNow() {
  // A failed send becomes part of the answer rather than an error, so the page's promise resolves
  // with triggered false and the reason.
  if (Status sent = control_.SyncNow(); !sent) return {false, sent.error().Text()};
  return {true, ""};
}

Result<SyncStatus> App::GetSyncStatus() { return control_.GetStatus(); }

Status App::CheckForUpdates() { return control_.CheckUpdates(); }

namespace {

using Operation = Result<json> (*)(App&, const json&);

// The page passes its arguments as an array, already counted; a wrongly typed one is the page's error.
Result<std::string> TextArgument(const json& arguments, std::string_view operation) {
  // Index 0 exists because CallByName has already compared the count with the table. An operation
  // listed with no arguments must not use this helper.
  if (!arguments[0].is_string()) {
    return Error(std::string(operation) + " takes one text argument", ErrorCode::kInvalidInput);
  }
  return arguments[0].get<std::string>();
}

// Gives operations that have no result of their own a JSON null on success.
Result<json> Done(const Status& status) {
  if (!status) return status.error();
  return json(nullptr);
}

Result<json> InitPairingOperation(App& app, const json&) {
  auto started = app.InitPairing();
  if (!started) return started.error();
  // The cloud's own keys, as the page reads them; the credentials of a claim stay out.
  json answer{{"pairing_code", started->pairing_code}, {"poll_token", started->poll_token}};
  // Left out when false, so the page has to read a missing restore_mode as false.
  if (started->restore_mode) answer["restore_mode"] = true;
  return answer;
}

Result<json> PollPairingStatusOperation(App& app, const json& arguments) {
  auto token = TextArgument(arguments, "PollPairingStatus");
  if (!token) return token.error();
  auto polled = app.PollPairingStatus(*token);
  if (!polled) return polled.error();
  // Picking the fields one by one keeps api_key and api_secret away from the page; serialising the
  // whole record would hand them over.
  json answer{{"status", polled->status}};
  if (!polled->connector_id.empty()) answer["connector_id"] = polled->connector_id;
  if (polled->restore_mode) answer["restore_mode"] = true;
  return answer;
}

Result<json> SaveConfigOperation(App& app, const json& arguments) {
  // Only the shape is checked here; which settings may change is decided in App::SaveConfig.
  if (!arguments[0].is_object()) {
    return Error("SaveConfig takes one object of settings", ErrorCode::kInvalidInput);
  }
  return Done(app.SaveConfig(arguments[0]));
}

Result<json> TestTallyOperation(App& app, const json&) {
  auto connected = app.TestTallyConnection();
  if (!connected) return connected.error();
  return json(*connected);
}

Result<json> SyncNowOperation(App& app, const json&) {
  const SyncNowResult result = app.SyncNow();
  json answer{{"triggered", result.triggered}};
  if (!result.error.empty()) answer["error"] = result.error;
  return answer;
}

Result<json> GetSyncStatusOperation(App& app, const json&) {
  auto status = app.GetSyncStatus();
  if (!status) return status.error();
  return PageSyncStatus(*status);
}

// The count is matched exactly, so an operation cannot have optional arguments, and `run` may
// index below it without checking.
struct NamedOperation {
  std::string_view name;
  size_t argument_count;
  Operation run;
};

// The lambdas capture nothing because they must convert to a plain function pointer. Those
// returning a bare json value spell out Result<json>, since that conversion needs the exact return
// type.
constexpr NamedOperation kOperations[] = {
    {"ShowWindow", 0,
     [](App& app, const json&) -> Result<json> {
       app.ShowWindow();
       return json(nullptr);
     }},
    {"HideWindow", 0,
     [](App& app, const json&) -> Result<json> {
       app.HideWindow();
       return json(nullptr);
     }},
    {"Quit", 0,
     [](App& app, const json&) -> Result<json> {
       app.Quit();
       return json(nullptr);
     }},
    {"GetConfig", 0, [](App& app, const json&) -> Result<json> { return PageConfig(app.GetConfig()); }},
    {"SaveConfig", 1, SaveConfigOperation},
    {"IsPaired", 0, [](App& app, const json&) -> Result<json> { return json(app.IsPaired()); }},
    {"InitPairing", 0, InitPairingOperation},
    {"PollPairingStatus", 1, PollPairingStatusOperation},
    {"Unpair", 0,
     [](App& app, const json&) -> Result<json> {
       app.Unpair();
       return json(nullptr);
     }},
    {"TestTallyConnection", 0, TestTallyOperation},
    {"SyncNow", 0, SyncNowOperation},
    {"GetSyncStatus", 0, GetSyncStatusOperation},
    {"CheckForUpdates", 0, [](App& app, const json&) { return Done(app.CheckForUpdates()); }},
};

}  // namespace

Result<std::string> CallByName(App& app, std::string_view name, const json& arguments) {
  if (!arguments.is_array()) return Error("arguments must be a list", ErrorCode::kInvalidInput);
  for (const NamedOperation& operation : kOperations) {
    if (operation.name != name) continue;
    // Must come before `run`, as the adapters index the array unchecked. SaveConfig called with an
    // empty list gives "SaveConfig takes 1 argument(s), got 0".
    if (arguments.size() != operation.argument_count) {
      return Error(std::string(name) + " takes " + std::to_string(operation.argument_count) +
                       " argument(s), got " + std::to_string(arguments.size()),
                   ErrorCode::kInvalidInput);
    }
    auto result = operation.run(app, arguments);
    if (!result) return result.error();
    // Text from Tally or the file that is not valid UTF-8 reaches the page with replacement marks.
    return result->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return Error("unknown operation: " + std::string(name), ErrorCode::kInvalidInput);
}

}  // namespace brenvault::app
