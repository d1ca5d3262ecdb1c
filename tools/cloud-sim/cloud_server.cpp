/*
 * Serves the cloud's connector API from an SQL database: pairing a machine, listing and creating
 * companies, and storing or deleting the synced data. A connector first calls init, polls with its
 * token until the pairing is claimed, and then signs each request with the key and secret it
 * received. Signed handlers pass through Authenticate, which applies injected faults, checks the
 * signature and names the caller, and then take mutex_ again for their own work. That mutex guards
 * the database and the fault settings, which the admin handlers share. The constructor prepares
 * storage and routes, Start binds the port and launches the listening and import threads, and Stop
 * ends both.
 */
#include "cloud_server.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "cloud_http.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/time_text.h"
#include "csv_reader.h"

namespace brenvault::cloudsim {
namespace {

using nlohmann::json;

// IF NOT EXISTS lets the constructor run this against a database file that already holds data. A
// pairing is unclaimed while its connector_id is NULL. The three-part key of records is what makes
// INSERT OR REPLACE an upsert, whereas table_rows has no key, so a row_key may occur there many
// times.
const char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS connectors (id TEXT PRIMARY KEY, api_key TEXT UNIQUE, api_secret TEXT, fingerprint TEXT,
  machine_name TEXT, revoked INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS pairings (code TEXT PRIMARY KEY, poll_token TEXT UNIQUE, fingerprint TEXT,
  machine_name TEXT, created_at INTEGER, connector_id TEXT, restore INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS companies (id TEXT PRIMARY KEY, connector_id TEXT, name TEXT, last_sync_at TEXT);
CREATE TABLE IF NOT EXISTS records (company_id TEXT, category TEXT, record_key TEXT, position INTEGER, body TEXT,
  PRIMARY KEY (company_id, category, record_key));
CREATE TABLE IF NOT EXISTS reports (company_id TEXT PRIMARY KEY, body TEXT);
CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, seen_at INTEGER);
CREATE TABLE IF NOT EXISTS objects (path TEXT PRIMARY KEY, company_id TEXT, type TEXT, uploaded INTEGER);
CREATE TABLE IF NOT EXISTS imports (id TEXT PRIMARY KEY, company_id TEXT, type TEXT, object_path TEXT, mode TEXT,
  status TEXT, progress INTEGER, error TEXT, batch_id TEXT);
CREATE TABLE IF NOT EXISTS batches (id TEXT PRIMARY KEY, company_id TEXT, status TEXT, progress INTEGER, error TEXT);
CREATE TABLE IF NOT EXISTS table_rows (company_id TEXT, type TEXT, row_key TEXT, position INTEGER, body TEXT);
)";

// An empty body counts as {}, while malformed JSON gives a discarded value instead of an
// exception. Callers must test is_object() before reading members, because value() throws on
// anything else.
json ParseBody(const httplib::Request& request) {
  if (request.body.empty()) return json::object();
  return json::parse(request.body, nullptr, false);
}

// A body of the form {"items": [...]}; anything else is answered with 400 here.
bool HasItemList(const json& body, httplib::Response& response) {
  // The object test has to come first, as value() throws on other types. A missing "items" falls
  // back to null, which is not an array and so fails as well.
  if (body.is_object() && body.value("items", json()).is_array()) return true;
  ReplyError(response, 400, "BAD_REQUEST", "items must be a list");
  return false;
}

// Expects the columns id, name and last_sync_at in that order. The timestamp is left out while it
// is NULL or empty, that is until the first sync-timestamp call.
json CompanyJson(const SqlRow& row) {
  json company{{"id", Text(row[0])}, {"name", Text(row[1])}};
  if (!Text(row[2]).empty()) company["last_sync_at"] = Text(row[2]);
  return company;
}

// Which member identifies a record of a JSON-synced category.
std::string RecordKey(const std::string& category, const json& item, size_t index) {
  // A member that is missing or not a string becomes "", so the callers below never throw on odd
  // items. For vouchers the sync handler treats that empty key as an error.
  const auto text = [&](const char* key) {
    return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : "";
  };
  if (category == "vouchers") return text("tallyGuid");
  if (category == "groups") return text("name");
  // The godown is part of the key, so one stock item held in two godowns stays two records.
  if (category == "stock") return text("tallyId") + "|" + text("godown");
  // The index keeps otherwise identical bills apart: two items with type "R", party "A" and number
  // "1" at positions 0 and 1 become "R|A|1|0" and "R|A|1|1".
  if (category == "outstanding")
    return text("billType") + "|" + text("partyName") + "|" + text("billNumber") + "|" +
           std::to_string(index);
  return std::to_string(index);
}

}  // namespace

// Does not report failures itself: a database that would not open leaves db_ empty and a folder
// that could not be made is simply missing, and Start checks for both before it listens.
// Registering handlers here is harmless in that state because no request can arrive before Start.
CloudSimServer::CloudSimServer(CloudOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()),
      object_secret_(RandomHex(16)) {
  auto db = Database::Open(options_.database);
  if (db) {
    db_ = std::move(*db);
    (void)db_->Execute(kSchema);
  }
  // The folder is chosen in three steps: the configured one, else one beside the database file
  // ("sim.db" gives "sim.db.objects"), else a randomly named one under the system's temporary
  // directory for an in-memory database.
  objects_folder_ = options_.objects_folder;
  if (objects_folder_.empty() && options_.database != ":memory:")
    objects_folder_ = options_.database + ".objects";
  if (objects_folder_.empty()) {
    objects_folder_ =
        (std::filesystem::temp_directory_path() / ("brenvault-cloud-sim-" + RandomHex(8))).string();
    // Only this last choice is marked for removal in the destructor; uploads in the other folders
    // outlive the server, as their database does.
    objects_folder_is_temporary_ = true;
  }
  std::error_code ignored;
  std::filesystem::create_directories(objects_folder_, ignored);
  server_->set_tcp_nodelay(true);  // small answers are not held back for the client's acknowledgement
  Routes();
  AdminRoutes();
  BulkRoutes();
  ReleaseRoutes();
}

// Stop must come first: it joins both threads, so neither can still be using the folder or the
// members when they go away.
CloudSimServer::~CloudSimServer() {
  Stop();
  std::error_code ignored;
  if (objects_folder_is_temporary_) std::filesystem::remove_all(objects_folder_, ignored);
}

// Hashing turns an object path, slashes included, into one flat file name, so no subfolders are
// needed and the same path leads to the same file each time.
std::string CloudSimServer::ObjectFile(const std::string& object_path) const {
  return objects_folder_ + "/" + Sha256Hex(object_path) + ".csv";
}

// Returns the port actually bound, which the caller needs when it passed 0 to let the system pick
// one. Problems left over from the constructor are reported here as errors.
Result<int> CloudSimServer::Start(const std::string& host, int port) {
  if (!db_) return Error("the database could not be opened: " + options_.database);
  if (!std::filesystem::is_directory(objects_folder_)) {
    return Error("the folder for uploaded files could not be made: " + objects_folder_);
  }
  // The two bind calls report differently, one with a port or a negative number and the other with
  // a bool, so both are brought to a port or -1.
  const int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Error("cannot listen on " + host + ":" + std::to_string(port));
  // Set before the threads start, because the release handler builds download addresses from it.
  public_base_ = "http://" + host + ":" + std::to_string(bound);
  // Binding has already succeeded at this point, so a port in use is returned as an error from
  // Start and not lost inside the thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  worker_ = std::thread([this] { ImportWorker(); });
  return bound;
}

// May be called more than once, and without Start having run, since each thread is joined only if
// joinable. The destructor relies on this after an explicit Stop.
void CloudSimServer::Stop() {
  {
    // The flag changes under mutex_ so that a thread checking it under the same mutex before it
    // waits cannot miss the wake-up. The lock is released before the joins, because handlers still
    // running need it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (worker_.joinable()) worker_.join();
}

// Applies the injected faults to one request. True means the response is already written and the
// handler must return at once. It takes mutex_ itself, so handlers call it before they lock.
bool CloudSimServer::TakeFault(const httplib::Request& request, httplib::Response& response) {
  int latency = 0;
  bool fail = false;
  std::string redirect_to;
  {
    std::lock_guard lock(mutex_);
    latency = faults_.latency_ms;
    redirect_to = faults_.redirect_to;
    // Each failing request uses up one count. A path can match several endings as well as the
    // general count, and each is lowered: with http5xx at 2 and "/companies" at 1, one request to
    // /api/v1/companies leaves 1 and 0 but gets a single 503.
    if (faults_.http5xx > 0) {
      --faults_.http5xx;
      fail = true;
    }
    for (auto& [ending, count] : faults_.fail_paths) {
      if (count > 0 && request.path.ends_with(ending)) {
        --count;
        fail = true;
      }
    }
  }
  // The settings were copied out so that the delay runs without the lock; otherwise one slow
  // request would hold up all others that need mutex_.
  if (latency > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));
  // A redirect takes precedence over a failure, though the counts above have already been lowered.
  // Status 307 makes the client repeat the same method and body at the new address.
  if (!redirect_to.empty()) {
    response.set_redirect(redirect_to + request.path, 307);
    return true;
  }
  if (fail) ReplyError(response, 503, "UNAVAILABLE", "service temporarily unavailable");
  return fail;
}

// Returns the caller, or nothing once it has written the error response, so a handler just returns
// on an empty result. Its lock ends with the call, which is why handlers lock again afterwards.
// The company id may be empty when company_required is false.
std::optional<CloudSimServer::Caller> CloudSimServer::Authenticate(const httplib::Request& request,
                                                                   httplib::Response& response,
                                                                   bool company_required) {
  if (TakeFault(request, response)) return std::nullopt;
  const std::string key = request.get_header_value("X-Api-Key");
  const std::string timestamp = request.get_header_value("X-Timestamp");
  const std::string nonce = request.get_header_value("X-Nonce");
  const std::string signature = request.get_header_value("X-Signature");
  const std::string company = request.get_header_value("X-Company-ID");
  std::lock_guard lock(mutex_);
  auto found = db_->Query("SELECT id, api_secret, revoked FROM connectors WHERE api_key = ?", {key});
  // An unknown key, a revoked connector and a failed query all get the same answer.
  if (!found || found->empty() || Integer((*found)[0][2]) != 0) {
    ReplyError(response, 401, "UNAUTHORIZED", "unknown or revoked api key");
    return std::nullopt;
  }
  // A timestamp that is not a number counts as 0, the start of 1970, and so normally falls to the
  // window check below instead of needing an error of its own.
  int64_t stamp = 0;
  try {
    stamp = std::stoll(timestamp);
  } catch (const std::exception&) {
    stamp = 0;
  }
  // The absolute difference is used, so a clock running ahead is refused like one running behind.
  // A difference exactly equal to the window still passes.
  if (std::llabs(NowSeconds() - stamp) > options_.timestamp_window.count()) {
    ReplyError(response, 401, "STALE_TIMESTAMP", "request timestamp outside the allowed window");
    return std::nullopt;
  }
  if (nonce.size() != 36) {
    ReplyError(response, 401, "BAD_NONCE", "missing or malformed nonce");
    return std::nullopt;
  }
  // The client must build this string byte for byte: for a listing it starts
  // "v1:GET:/api/v1/companies:". The timestamp goes in as the text received, not as the parsed
  // number, and a request without a body still contributes the hash of the empty string.
  const std::string canonical = "v1:" + request.method + ":" + request.path + ":" + timestamp + ":" + nonce +
                                ":" + Sha256Hex(request.body);
  if (HmacSha256Hex(Text((*found)[0][1]), canonical) != signature) {
    ReplyError(response, 401, "BAD_SIGNATURE", "signature does not match");
    return std::nullopt;
  }
  // Looked up and stored only after the signature matched, so a request with a wrong signature
  // does not use up its nonce.
  auto seen = db_->Query("SELECT 1 FROM nonces WHERE nonce = ?", {nonce});
  if (seen && !seen->empty()) {
    ReplyError(response, 401, "REPLAYED_NONCE", "nonce already used");
    return std::nullopt;
  }
  (void)db_->Execute("INSERT INTO nonces VALUES (?, ?)", {nonce, NowSeconds()});
  Caller caller{Text((*found)[0][0]), company};
  // The nonce is already recorded here, so a request refused for its company must be sent again
  // with a new nonce and signature.
  if (company_required && company.empty()) {
    ReplyError(response, 400, "COMPANY_REQUIRED", "X-Company-ID header is required");
    return std::nullopt;
  }
  // Ownership is checked whenever the header is present, even on routes that do not require it.
  if (!company.empty()) {
    auto owned = db_->Query("SELECT 1 FROM companies WHERE id = ? AND connector_id = ?",
                            {company, caller.connector_id});
    if (!owned || owned->empty()) {
      ReplyError(response, 403, "FORBIDDEN", "company does not belong to this connector");
      return std::nullopt;
    }
  }
  return caller;
}

// Ties an unclaimed pairing to a connector and issues its credentials; an empty code picks the
// newest one. The caller holds mutex_. Credentials are not in the result: the connector collects
// them by polling.
json CloudSimServer::Claim(const std::string& code) {
  auto pairing = code.empty()
                     ? db_->Query(
                           "SELECT code, fingerprint, machine_name FROM pairings WHERE connector_id IS NULL "
                           "ORDER BY created_at DESC LIMIT 1")
                     : db_->Query(
                           "SELECT code, fingerprint, machine_name FROM pairings WHERE code = ? AND "
                           "connector_id IS NULL",
                           {code});
  if (!pairing || pairing->empty()) return json{{"error", "no unclaimed pairing with that code"}};
  const std::string fingerprint = Text((*pairing)[0][1]);
  // The second condition keeps machines with an empty fingerprint from being taken for one
  // another, so each gets its own connector.
  auto existing =
      db_->Query("SELECT id FROM connectors WHERE fingerprint = ? AND fingerprint != ''", {fingerprint});
  // A known fingerprint keeps its connector id, and with it the companies that refer to that id.
  // The key and secret are new in either case, so the previous ones stop working after a restore.
  const bool restore = existing && !existing->empty();
  const std::string connector_id = restore ? Text((*existing)[0][0]) : "con_" + RandomHex(6);
  const std::string api_key = "key_" + RandomHex(12);
  const std::string api_secret = RandomHex(32);
  if (restore) {
    (void)db_->Execute("UPDATE connectors SET api_key = ?, api_secret = ?, revoked = 0 WHERE id = ?",
                       {api_key, api_secret, connector_id});
  } else {
    (void)db_->Execute(
        "INSERT INTO connectors (id, api_key, api_secret, fingerprint, machine_name) VALUES (?,?,?,?,?)",
        {connector_id, api_key, api_secret, fingerprint, Text((*pairing)[0][2])});
  }
  (void)db_->Execute("UPDATE pairings SET connector_id = ?, restore = ? WHERE code = ?",
                     {connector_id, static_cast<int64_t>(restore), Text((*pairing)[0][0])});
  return json{{"connector_id", connector_id}, {"code", Text((*pairing)[0][0])}};
}

void CloudSimServer::Routes() {
  server_->Post(std::string(kAPI) + "/connectors/init", [this](const httplib::Request& request,
                                                               httplib::Response& response) {
    // Pairing calls consult the faults directly, because the connector has no key to sign with yet
    // and cannot go through Authenticate.
    if (TakeFault(request, response)) return;
    const json body = ParseBody(request);
    if (!body.is_object() || !body.value("fingerprint", json()).is_string()) {
      return ReplyError(response, 400, "BAD_REQUEST", "fingerprint is required");
    }
    std::string code;
    for (const char c : RandomString(6)) code += c;
    const std::string token = RandomHex(24);
    std::lock_guard lock(mutex_);
    // Must be asked before Claim runs: with auto_claim on, Claim inserts a connector with this
    // very fingerprint, and a new machine would then look like a returning one.
    auto known = db_->Query("SELECT 1 FROM connectors WHERE fingerprint = ?",
                            {body["fingerprint"].get<std::string>()});
    (void)db_->Execute(
        "INSERT INTO pairings (code, poll_token, fingerprint, machine_name, created_at) VALUES (?,?,?,?,?)",
        {code, token, body["fingerprint"].get<std::string>(), body.value("machine_name", ""), NowSeconds()});
    // Needs the pairing row inserted just above, since Claim looks the code up in the table.
    if (options_.auto_claim) Claim(code);
    json answer{{"pairing_code", code}, {"poll_token", token}};
    if (known && !known->empty()) answer["restore_mode"] = true;
    Reply(response, answer);
  });

  server_->Get(std::string(kAPI) + "/connectors/poll", [this](const httplib::Request& request,
                                                              httplib::Response& response) {
    if (TakeFault(request, response)) return;
    std::string token = request.get_header_value("Authorization");
    if (!token.starts_with("Bearer "))
      return ReplyError(response, 401, "UNAUTHORIZED", "poll token required");
    token = token.substr(7);
    std::lock_guard lock(mutex_);
    auto found =
        db_->Query("SELECT created_at, connector_id, restore FROM pairings WHERE poll_token = ?", {token});
    if (!found || found->empty()) return ReplyError(response, 404, "NOT_FOUND", "unknown poll token");
    const SqlRow& row = (*found)[0];
    // A claimed pairing is answered before its age is considered, so the time limit affects only
    // pairings still waiting.
    if (!std::holds_alternative<std::nullptr_t>(row[1])) {
      // Credentials are read from the connector at the time of the poll, so an older token of a
      // restored machine also yields the current key and secret.
      auto connector = db_->Query("SELECT api_key, api_secret FROM connectors WHERE id = ?", {Text(row[1])});
      json answer{{"status", "CLAIMED"}, {"connector_id", Text(row[1])}};
      if (connector && !connector->empty()) {
        answer["api_key"] = Text((*connector)[0][0]);
        answer["api_secret"] = Text((*connector)[0][1]);
      }
      if (Integer(row[2]) != 0) answer["restore_mode"] = true;
      return Reply(response, answer);
    }
    // The limit itself still counts as waiting: with a limit of 600 seconds, an age of 600 is
    // PENDING and 601 is EXPIRED.
    if (NowSeconds() - Integer(row[0]) > options_.pairing_ttl.count())
      return Reply(response, json{{"status", "EXPIRED"}});
    Reply(response, json{{"status", "PENDING"}});
  });

  server_->Get(
      std::string(kAPI) + "/companies", [this](const httplib::Request& request, httplib::Response& response) {
        auto caller = Authenticate(request, response, false);
        if (!caller) return;
        std::lock_guard lock(mutex_);
        json list = json::array();
        // Ordering by rowid lists companies in the order they were inserted.
        auto rows =
            db_->Query("SELECT id, name, last_sync_at FROM companies WHERE connector_id = ? ORDER BY rowid",
                       {caller->connector_id});
        for (const SqlRow& row : rows.value_or({})) list.push_back(CompanyJson(row));
        Reply(response, list);
      });

  server_->Post(std::string(kAPI) + "/companies",
                [this](const httplib::Request& request, httplib::Response& response) {
                  auto caller = Authenticate(request, response, false);
                  if (!caller) return;
                  const json body = ParseBody(request);
                  if (!body.is_object() || !body.value("name", json()).is_string() ||
                      body["name"].get<std::string>().empty()) {
                    return ReplyError(response, 400, "BAD_REQUEST", "name is required");
                  }
                  const std::string id = "cmp_" + RandomHex(6);
                  std::lock_guard lock(mutex_);
                  (void)db_->Execute("INSERT INTO companies (id, connector_id, name) VALUES (?,?,?)",
                                     {id, caller->connector_id, body["name"].get<std::string>()});
                  Reply(response, json{{"id", id}, {"name", body["name"]}}, 201);
                });

  server_->Post(std::string(kAPI) + "/companies/sync-timestamp", [this](const httplib::Request& request,
                                                                        httplib::Response& response) {
    // The company comes from the X-Company-ID header and the time from the server's clock; the
    // body is not read.
    auto caller = Authenticate(request, response, true);
    if (!caller) return;
    std::lock_guard lock(mutex_);
    (void)db_->Execute("UPDATE companies SET last_sync_at = ? WHERE id = ?",
                       {FormatUtcSeconds(std::chrono::system_clock::now()), caller->company_id});
    Reply(response, json{{"ok", true}});
  });

  server_->Get(std::string(kAPI) + R"(/companies/([^/]+))", [this](const httplib::Request& request,
                                                                   httplib::Response& response) {
    auto caller = Authenticate(request, response, false);
    if (!caller) return;
    std::lock_guard lock(mutex_);
    // Ownership is part of the query, so another connector's company gives the same 404 as one
    // that does not exist.
    auto rows = db_->Query("SELECT id, name, last_sync_at FROM companies WHERE id = ? AND connector_id = ?",
                           {std::string(request.matches[1]), caller->connector_id});
    if (!rows || rows->empty()) return ReplyError(response, 404, "NOT_FOUND", "no such company");
    Reply(response, CompanyJson((*rows)[0]));
  });

  server_->Post(std::string(kAPI) + R"(/sync/(groups|stock|outstanding|vouchers))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  auto caller = Authenticate(request, response, true);
                  if (!caller) return;
                  const std::string category = request.matches[1];
                  const json body = ParseBody(request);
                  if (!HasItemList(body, response)) return;
                  // Held from BEGIN to COMMIT, so statements from other handlers, which share db_,
                  // cannot slip into this transaction and readers never see a category half
                  // replaced.
                  std::lock_guard lock(mutex_);
                  (void)db_->Execute("BEGIN");
                  // Snapshot categories are replaced whole; vouchers are upserted by GUID.
                  if (category != "vouchers") {
                    (void)db_->Execute("DELETE FROM records WHERE company_id = ? AND category = ?",
                                       {caller->company_id, category});
                  }
                  size_t index = 0;
                  for (const json& item : body["items"]) {
                    const std::string key = RecordKey(category, item, index);
                    // One voucher without a GUID undoes the whole request: if the fourth lacks it,
                    // the three inserted before it are rolled back too.
                    if (category == "vouchers" && key.empty()) {
                      (void)db_->Execute("ROLLBACK");
                      return ReplyError(response, 400, "BAD_REQUEST", "voucher without tallyGuid");
                    }
                    (void)db_->Execute("INSERT OR REPLACE INTO records VALUES (?,?,?,?,?)",
                                       {caller->company_id, category, key, static_cast<int64_t>(index++),
                                        item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
                  }
                  (void)db_->Execute("COMMIT");
                  // Counts the items received, not the records left: two vouchers with the same
                  // GUID report 2 although the second replaced the first.
                  Reply(response, json{{"ok", true}, {"count", index}});
                });

  server_->Post(std::string(kAPI) + R"(/sync/(vouchers|ledgers)/deleted)",
                [this](const httplib::Request& request, httplib::Response& response) {
                  auto caller = Authenticate(request, response, true);
                  if (!caller) return;
                  const std::string category = request.matches[1];
                  const json body = ParseBody(request);
                  if (!HasItemList(body, response)) return;
                  std::lock_guard lock(mutex_);
                  // Collected so that the rows from bulk imports can be removed in one call after
                  // the loop; a GUID may be stored in records, in table_rows or in both.
                  std::vector<std::string> guids;
                  for (const json& item : body["items"]) {
                    guids.push_back(item.value("tallyGuid", ""));
                    (void)db_->Execute(
                        "DELETE FROM records WHERE company_id = ? AND category = ? AND record_key = ?",
                        {caller->company_id, category, guids.back()});
                  }
                  DeleteTableRows(caller->company_id, category, guids);
                  Reply(response, json{{"ok", true}});
                });

  server_->Get(std::string(kAPI) + "/sync/vouchers/baseline", [this](const httplib::Request& request,
                                                                     httplib::Response& response) {
    auto caller = Authenticate(request, response, true);
    if (!caller) return;
    std::lock_guard lock(mutex_);
    // Vouchers can arrive through the JSON route or through bulk import, so the baseline is the
    // union of both tables. With A and B in records and B and C in table_rows, the set holds A, B
    // and C and the count is 3.
    std::set<std::string> guids;
    for (const SqlRow& row :
         db_->Query("SELECT record_key FROM records WHERE company_id = ? AND category = 'vouchers'",
                    {caller->company_id})
             .value_or({})) {
      guids.insert(Text(row[0]));
    }
    for (const SqlRow& row :
         db_->Query("SELECT DISTINCT row_key FROM table_rows WHERE company_id = ? AND type = 'vouchers'",
                    {caller->company_id})
             .value_or({})) {
      guids.insert(Text(row[0]));
    }
    json items = json::array();
    for (const std::string& guid : guids) items.push_back(json{{"tallyGuid", guid}});
    Reply(response, json{{"items", items},
                         {"count", guids.size()},
                         {"generatedAt", FormatUtcSeconds(std::chrono::system_clock::now())}});
  });

  server_->Post(std::string(kAPI) + "/sync/reports/profit-and-loss",
                [this](const httplib::Request& request, httplib::Response& response) {
                  auto caller = Authenticate(request, response, true);
                  if (!caller) return;
                  const json body = ParseBody(request);
                  // Only the presence of a "rows" list is checked; the whole body is stored as
                  // sent, and a later report for the same company replaces it.
                  if (!body.is_object() || !body.value("rows", json()).is_array()) {
                    return ReplyError(response, 400, "BAD_REQUEST", "rows must be a list");
                  }
                  std::lock_guard lock(mutex_);
                  (void)db_->Execute("INSERT OR REPLACE INTO reports VALUES (?, ?)",
                                     {caller->company_id,
                                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
                  Reply(response, json{{"ok", true}});
                });
}

}  // namespace brenvault::cloudsim
