/*
 * Checks the service, Tally and the cloud in turn, prints one report and reduces it to one exit
 * code. Gather fills a ConnectorStatus: the checks return their verdict and write further facts,
 * such as addresses and the sync state, into the same struct. ExitCodeOf then picks the first
 * problem, and PrintJson or PrintText shows the whole. A failed check does not stop the later
 * ones, so the report still covers Tally when the service is down.
 */
#include "status_command.h"

#include <cstdio>
#include <optional>

#include "api/client.h"
#include "config/store.h"
#include "console.h"
#include "core/build_info.h"
#include "core/json_writer.h"
#include "exit_codes.h"
#include "ipc/client.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "records/progress_text.h"
#include "tally/client.h"
#include "update/manifest.h"
#include "update/updater_config.h"

namespace brenvault::cli {
namespace {

// A check that could not be made is neither good nor bad: it carries why in `detail`.
struct Check {
  // Three states: true, false, or empty when not checked. A comparison with `!= true` therefore
  // treats an unchecked item like a failed one.
  std::optional<bool> good;
  std::string detail;
};

struct ConnectorStatus {
  Check service;
  std::optional<SyncStatus> sync;  // from the service, when it answers
  bool paired = false;
  std::string connector_id;
  std::string tally_address;
  Check tally;
  std::string cloud_address;
  Check cloud;
  std::string installed_version;
  std::string pending_update;   // a version, or empty
  std::string applying_update;  // a version the updater is installing now, or empty
  std::string failed_update;    // a version rolled back here, or empty
  bool package_managed = false;
  std::string signed_by;        // the release key that signed the installed release ("" before any update)
  std::string refused_release;  // "VERSION: why", the last offered release the check refused
};

// Asks the running service over its control channel. On success the answer stays in status.sync,
// from which the exit code and the sync rows are later taken; on failure that field stays empty.
Check CheckService(const std::shared_ptr<net::HttpClient>& http, ConnectorStatus& status) {
  ipc::Client control(ConsoleLogger(), http);
  auto answer = control.GetStatus();
  if (!answer && answer.error().Is(ErrorCode::kNotFound)) {
    // The service writes the key once it listens and removes it when it cannot open its port.
    return {false, "no control channel: the service is stopped, or it could not open 127.0.0.1:" +
                       std::to_string(ipc::kControlPort) + " (its log says why)"};
  }
  if (!answer) return {false, answer.error().Text()};
  status.sync = std::move(*answer);
  return {true, "running"};
}

Check CheckTally(const std::shared_ptr<net::HttpClient>& http, const Store& store, ConnectorStatus& status) {
  const std::string host = store.GetTallyHost();
  const int64_t port = store.GetTallyPort();
  // Recorded before the connection test, so the report names the address that was tried even when
  // nothing answers there.
  status.tally_address = host + ":" + std::to_string(port);
  tally::ClientSettings settings;
  // Captures copies of host and port, so the callback does not depend on this function's locals.
  settings.address = [=] { return tally::TallyAddress{host, port}; };
  tally::Client client(settings, QuietLogger(), http);
  if (client.TestConnection()) return {true, "answers"};
  return {false, "does not answer"};
}

// A signed request the connector makes anyway: it proves the address, the network and the credentials.
Check CheckCloud(const std::shared_ptr<net::HttpClient>& http, Store& store, ConnectorStatus& status) {
  status.cloud_address = store.GetAPIBaseURL();
  // Without credentials no request is made, and the verdict stays empty instead of false.
  if (!status.paired) return {std::nullopt, "not checked: the connector is not paired"};
  api::Client client(store, QuietLogger(), http);
  auto answer = client.DoSignedRequest("GET", "/companies");
  if (!answer) return {false, answer.error().Text()};
  return {true, "answers and accepts the credentials"};
}

void ReadInstall(ConnectorStatus& status) {
  const std::string folder = platform::InstallFolder();
  status.package_managed = platform::PathExists(folder + "/" + update::kPackageManagedFile);
  auto updater = update::LoadUpdaterConfig(folder + "/" + update::kUpdaterConfigFile, SystemClock()());
  // When the updater's configuration cannot be loaded, the version built into this program stands
  // in, and the pending, failed, signing and refused fields stay empty.
  status.installed_version = updater ? updater->current_version : std::string(kConnectorVersion);
  if (updater) {
    status.pending_update = updater->available_version;
    status.failed_update = updater->failed_version;
    status.signed_by = updater->signed_by;
    status.refused_release = updater->refused_release;
  }
  // The check hands a release to the updater through this file, which lives until the updater ends.
  auto command =
      platform::ReadStateFile(folder + "/" + update::kPendingUpdateFile, update::kMaxUpdaterFileBytes);
  if (command) {
    auto decoded = update::DecodeUpdateCommand(*command);
    // A file that can be read but not decoded still shows as an update in progress, with this text
    // in place of the version.
    status.applying_update = decoded ? decoded->manifest.version : "(unreadable pending-update.json)";
  }
}

ConnectorStatus Gather(Store& store) {
  ConnectorStatus status;
  // Set before the checks run, because CheckCloud decides by it whether to send a request.
  status.paired = store.IsPaired();
  status.connector_id = store.GetConnectorID();
  // One client for the program, as everywhere: its connections are reused across the checks.
  const std::shared_ptr<net::HttpClient> http = net::MakeHttpClient();
  status.service = CheckService(http, status);
  status.tally = CheckTally(http, store, status);
  status.cloud = CheckCloud(http, store, status);
  ReadInstall(status);
  return status;
}

// Answers with the first problem in a fixed order, so one code comes out when several things are
// wrong: with the service stopped and Tally silent the result is 4, not 6. An unpaired connector
// returns before the cloud test, so its unchecked cloud is not reported as unreachable.
int ExitCodeOf(const ConnectorStatus& status) {
  if (status.service.good != true) return kExitServiceDown;
  if (!status.paired) return kExitNotPaired;
  if (status.tally.good != true) return kExitTallyUnreachable;
  if (status.cloud.good != true) return kExitCloudUnreachable;
  if (status.sync && status.sync->last_sync_status == "error") return kExitLastSyncFailed;
  return kExitOk;
}

void WriteCheck(JsonWriter& json, const char* key, const Check& check) {
  json.Key(key).BeginObject();
  // An unchecked item is written as null, so a reader can tell it from false.
  if (check.good) {
    json.Member("ok", *check.good);
  } else {
    json.Key("ok").Null();
  }
  json.Member("detail", check.detail).EndObject();
}

void PrintJson(const ConnectorStatus& status, int exit_code) {
  JsonWriter json(JsonStyle{.indent = true});
  json.BeginObject();
  WriteCheck(json, "service", status.service);
  // The "sync" key is absent, not null, when the service gave no status.
  if (status.sync) {
    json.Key("sync");
    WriteJson(json, *status.sync);
  }
  json.Member("paired", status.paired).Member("connectorId", status.connector_id);
  json.Member("tallyAddress", status.tally_address);
  WriteCheck(json, "tally", status.tally);
  json.Member("cloudAddress", status.cloud_address);
  WriteCheck(json, "cloud", status.cloud);
  json.Member("installedVersion", status.installed_version).Member("packageManaged", status.package_managed);
  json.Member("pendingUpdate", status.pending_update).Member("applyingUpdate", status.applying_update);
  json.Member("failedUpdate", status.failed_update);
  json.Member("signedBy", status.signed_by).Member("refusedRelease", status.refused_release);
  json.Member("exitCode", exit_code).EndObject();
  // Escaped once over the finished text; the line feeds of the indented layout pass through
  // unchanged.
  std::printf("%s\n", TerminalJson(json.text()).c_str());
}

const char* Mark(const Check& check) {
  if (!check.good) return "-";
  return *check.good ? "ok" : "PROBLEM";
}

std::string LastSyncText(const SyncStatus& sync) {
  if (sync.last_sync_status == "never" || sync.last_sync_status.empty()) return "never";
  // With status "error", no known time, no items and the error "no answer", this gives "error,
  // finished (unknown), 0 items; error: no answer".
  std::string text = sync.last_sync_status + ", finished " + sync.last_sync_at.value_or("(unknown)") + ", " +
                     std::to_string(sync.items_synced) + " items";
  if (sync.last_error && !sync.last_error->empty()) text += "; error: " + *sync.last_error;
  return text;
}

// What the last run asked of Tally for one company, in words.
std::string TallyAccessText(const TallyAccess& access) {
  std::string text = access.company + ": ";
  // The failed and probed_only cases return early, so neither carries an item count.
  if (access.scope == "failed") {
    text += "FAILED, nothing was changed for it: " + access.reason;
    return access.advice.empty() ? text : text + ". " + access.advice;
  }
  if (access.scope == "probed_only") return text + "probed only, nothing had changed";
  if (access.scope == "changes") {
    text += "asked only for what changed";
  } else if (access.scope == "full_voucher_scan") {
    text += "every voucher scanned";
  } else {
    text += "read whole";
  }
  if (!access.reason.empty()) text += " (" + access.reason + ")";
  return text + ", " + std::to_string(access.items) + " items sent";
}

// Details start at offset 21 in the rows: a 13-character label, a mark 7 wide and a space. Rows
// without a mark pad the label to the same width, so a new row has to keep to it.
void PrintText(const ConnectorStatus& status) {
  std::printf("Service:     %-7s %s\n", Mark(status.service), Printable(status.service.detail).c_str());
  // The temporary string behind c_str() lives until this printf statement ends. Kept in a pointer
  // for a later statement, it would dangle.
  std::printf("Paired:      %-7s %s\n", status.paired ? "ok" : "PROBLEM",
              status.paired ? ("connector " + Printable(status.connector_id)).c_str()
                            : "not paired: run brenvault-cli pair");
  if (status.sync) {
    // Any status but "error" is marked ok, so a connector that has not synced yet shows "ok" and
    // "never".
    std::printf("Last sync:   %-7s %s\n", status.sync->last_sync_status == "error" ? "PROBLEM" : "ok",
                Printable(LastSyncText(*status.sync)).c_str());
    if (status.sync->is_running) {
      std::string now = "running";
      if (const auto& progress = status.sync->progress) now += ": " + ProgressText(*progress);
      std::printf("Sync now:            %s\n", Printable(now).c_str());
    }
    // The first company's row carries the label; later rows get blanks of the same width.
    const char* label = "Tally reads:";
    for (const TallyAccess& access : status.sync->tally_access) {
      std::printf("%-20s %s\n", label, Printable(TallyAccessText(access)).c_str());
      label = "";
    }
  }
  std::printf("Tally:       %-7s %s (%s)\n", Mark(status.tally), Printable(status.tally.detail).c_str(),
              Printable(status.tally_address).c_str());
  std::printf("Cloud:       %-7s %s (%s)\n", Mark(status.cloud), Printable(status.cloud.detail).c_str(),
              Printable(status.cloud_address).c_str());
  std::string version = status.installed_version + (status.package_managed ? " (from the package)" : "");
  if (kTestBuild) version += " (test build: trusts this checkout's test key)";
  if (!status.signed_by.empty()) version += ", signed by the release key " + status.signed_by;
  std::printf("Version:             %s\n", Printable(version).c_str());
  // The update rows are independent of each other, so several can appear together, for example one
  // version available and another rolled back.
  if (!status.pending_update.empty())
    std::printf("Update:              %s is available\n", Printable(status.pending_update).c_str());
  if (!status.applying_update.empty()) {
    std::printf("Update:              %s is being installed\n", Printable(status.applying_update).c_str());
  }
  if (!status.failed_update.empty()) {
    std::printf("Update:              %s was rolled back here: its service did not run\n",
                Printable(status.failed_update).c_str());
  }
  if (!status.refused_release.empty()) {
    std::printf("Update:              refused %s\n", Printable(status.refused_release).c_str());
  }
}

}  // namespace

int RunStatusCommand(const std::vector<std::string>& args) {
  // --json is accepted as the sole argument; given twice, or beside another word, it ends in the
  // usage error.
  const bool as_json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !as_json) return FailWith(kExitUsage, "usage: brenvault-cli status [--json]");
  // Must stay ahead of the Store below, which would replace an unusable config.json with defaults
  // and make the report describe those.
  if (const int unreadable = ConfigFileUnreadable(); unreadable != kExitOk) return unreadable;
  Store store(ConsoleLogger());
  const ConnectorStatus status = Gather(store);
  // Computed before printing, since the JSON report carries the same code that the process
  // returns.
  const int exit_code = ExitCodeOf(status);
  if (as_json) {
    PrintJson(status, exit_code);
  } else {
    PrintText(status);
  }
  return exit_code;
}

}  // namespace brenvault::cli
