// The simulator's admin interface: claiming codes, revoking credentials, faults, and reading what
// the connector stored.
#include <httplib.h>

#include "cloud_http.h"
#include "cloud_server.h"

namespace brenvault::cloudsim {
namespace {

using nlohmann::json;

// Reads the first column of each result row as JSON text and keeps the query's order. A failed
// query gives an empty array, and a body that does not parse becomes a discarded value instead of
// throwing. It takes no lock itself, so callers hold mutex_ while it runs.
json Rows(Database& db, const std::string& sql, const std::vector<SqlValue>& values) {
  json list = json::array();
  for (const SqlRow& row : db.Query(sql, values).value_or({}))
    list.push_back(json::parse(Text(row[0]), nullptr, false));
  return list;
}

}  // namespace

// Registers the handlers on server_; the constructor calls this once, before anything listens.
// None of them goes through Authenticate or TakeFault, so a fault set here cannot stop a test from
// clearing it again. Handlers that touch db_ or faults_ take mutex_, since requests can run on
// several threads.
void CloudSimServer::AdminRoutes() {
  server_->Get("/admin/health", [](const httplib::Request&, httplib::Response& response) {
    Reply(response, json{{"ok", true}});
  });

  server_->Post("/admin/claim", [this](const httplib::Request& request, httplib::Response& response) {
    const json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    // Claim does not lock, so mutex_ must be held before the call.
    std::lock_guard lock(mutex_);
    // An empty body, one that is not an object, or one without a code all pass "", which makes
    // Claim take the newest unclaimed pairing.
    const json claimed = Claim(body.is_object() ? body.value("code", "") : "");
    // An "error" member is how Claim reports failure; without it the answer names the connector
    // and the code.
    Reply(response, claimed, claimed.contains("error") ? 404 : 200);
  });

  server_->Get("/admin/pairings", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const SqlRow& row :
         db_->Query("SELECT code, machine_name, connector_id FROM pairings ORDER BY created_at")
             .value_or({})) {
      list.push_back(
          json{{"code", Text(row[0])}, {"machineName", Text(row[1])}, {"connectorId", Text(row[2])}});
    }
    Reply(response, list);
  });

  // Every secret the simulator handed out, so tests can check that none of them reached a log.
  server_->Get("/admin/secrets", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    json list = json::array();
    // The answer is one flat list of strings without labels, so a test can search a log for each
    // entry in turn.
    for (const SqlRow& row : db_->Query("SELECT api_key, api_secret FROM connectors").value_or({})) {
      list.push_back(Text(row[0]));
      list.push_back(Text(row[1]));
    }
    for (const SqlRow& row : db_->Query("SELECT code, poll_token FROM pairings").value_or({})) {
      list.push_back(Text(row[0]));
      list.push_back(Text(row[1]));
    }
    Reply(response, list);
  });

  server_->Post("/admin/revoke", [this](const httplib::Request& request, httplib::Response& response) {
    const json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    const std::string connector = body.is_object() ? body.value("connector_id", "") : "";
    std::lock_guard lock(mutex_);
    // Without a connector_id every connector is revoked. Authenticate then refuses their keys with
    // 401 until a new claim with the same fingerprint sets revoked back to 0.
    if (connector.empty()) {
      (void)db_->Execute("UPDATE connectors SET revoked = 1");
    } else {
      (void)db_->Execute("UPDATE connectors SET revoked = 1 WHERE id = ?", {connector});
    }
    Reply(response, json{{"ok", true}});
  });

  server_->Post("/admin/faults", [this](const httplib::Request& request, httplib::Response& response) {
    // An empty body is not replaced by {} here, so it fails to parse and gets the 400 below.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply(response, json{{"error", "faults are a JSON object"}}, 400);
    std::lock_guard lock(mutex_);
    // Clearing comes before the members are read, so one call can reset and set: {"clear": true,
    // "http5xx": 2} leaves http5xx at 2 and the rest at their defaults.
    if (body.value("clear", false)) faults_ = CloudFaults{};
    // The current value serves as the default, so a member left out of the body keeps what an
    // earlier call set.
    faults_.http5xx = body.value("http5xx", faults_.http5xx);
    faults_.latency_ms = body.value("latencyMs", faults_.latency_ms);
    faults_.fail_imports = body.value("failImports", faults_.fail_imports);
    faults_.upload_delay_ms = body.value("uploadDelayMs", faults_.upload_delay_ms);
    faults_.redirect_to = body.value("redirectTo", faults_.redirect_to);
    // Entries are merged by path ending: endings not named keep their counts, and a count of 0
    // switches one off because TakeFault acts only on counts above zero.
    if (body.contains("failPaths") && body["failPaths"].is_object()) {
      for (const auto& [ending, count] : body["failPaths"].items()) {
        if (count.is_number_integer()) faults_.fail_paths[ending] = count.get<int>();
      }
    }
    Reply(response, json{{"ok", true}});
  });

  server_->Get("/admin/state", [this](const httplib::Request&, httplib::Response& response) {
    // One lock spans all the queries below, so the counts belong to the same moment as the company
    // list.
    std::lock_guard lock(mutex_);
    json state{{"connectors", json::array()}, {"companies", json::array()}};
    for (const SqlRow& row : db_->Query("SELECT id, machine_name, revoked FROM connectors").value_or({})) {
      state["connectors"].push_back(
          json{{"id", Text(row[0])}, {"machineName", Text(row[1])}, {"revoked", Integer(row[2]) != 0}});
    }
    for (const SqlRow& row :
         db_->Query("SELECT id, name, connector_id, last_sync_at FROM companies ORDER BY rowid")
             .value_or({})) {
      json company{{"id", Text(row[0])},
                   {"name", Text(row[1])},
                   {"connectorId", Text(row[2])},
                   {"lastSyncAt", Text(row[3])}};
      // GROUP BY yields no row for a category without records, so such a category is absent here
      // instead of being 0. The table counts below behave the same way.
      json counts = json::object();
      for (const SqlRow& count :
           db_->Query("SELECT category, COUNT(*) FROM records WHERE company_id = ? GROUP BY category",
                      {Text(row[0])})
               .value_or({})) {
        counts[Text(count[0])] = Integer(count[1]);
      }
      json tables = json::object();
      for (const SqlRow& count :
           db_->Query("SELECT type, COUNT(*) FROM table_rows WHERE company_id = ? GROUP BY type",
                      {Text(row[0])})
               .value_or({})) {
        tables[Text(count[0])] = Integer(count[1]);
      }
      company["records"] = counts;
      company["tableRows"] = tables;
      company["hasProfitAndLoss"] =
          !db_->Query("SELECT 1 FROM reports WHERE company_id = ?", {Text(row[0])}).value_or({}).empty();
      state["companies"].push_back(company);
    }
    Reply(response, state);
  });

  // The first capture is the company id, the second the category. An unknown company or category
  // answers with an empty list and status 200, not 404.
  server_->Get(R"(/admin/companies/([^/]+)/records/([a-z_]+))", [this](const httplib::Request& request,
                                                                       httplib::Response& response) {
    std::lock_guard lock(mutex_);
    Reply(response,
          Rows(*db_, "SELECT body FROM records WHERE company_id = ? AND category = ? ORDER BY position",
               {std::string(request.matches[1]), std::string(request.matches[2])}));
  });
  server_->Get(R"(/admin/companies/([^/]+)/tables/([a-z_]+))", [this](const httplib::Request& request,
                                                                      httplib::Response& response) {
    std::lock_guard lock(mutex_);
    Reply(response,
          Rows(*db_, "SELECT body FROM table_rows WHERE company_id = ? AND type = ? ORDER BY position",
               {std::string(request.matches[1]), std::string(request.matches[2])}));
  });
  server_->Get(R"(/admin/companies/([^/]+)/profit-and-loss)",
               [this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 const json rows = Rows(*db_, "SELECT body FROM reports WHERE company_id = ?",
                                        {std::string(request.matches[1])});
                 // company_id is the primary key of reports, so there is at most one row; a
                 // company without a report answers with JSON null.
                 Reply(response, rows.empty() ? json(nullptr) : rows[0]);
               });
}

}  // namespace brenvault::cloudsim
