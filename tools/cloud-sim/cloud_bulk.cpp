// Presigned uploads into the simulator's object store, and bulk imports that parse the CSV files.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "cloud_http.h"
#include "cloud_server.h"
#include "core/hash.h"
#include "core/random.h"
#include "csv_reader.h"

namespace brenvault::cloudsim {
namespace {

using nlohmann::json;

const std::set<std::string> kBulkTypes = {"ledgers", "stock", "vouchers", "outstanding"};

// Six random bytes become twelve hex digits, so NewID("imp_") gives "imp_" and twelve digits. The
// prefix keeps imports, batches and objects apart.
std::string NewID(const char* prefix) { return prefix + RandomHex(6); }

// Writes the request's body to `file`, replacing it only once the whole body arrived.
bool StoreBody(const httplib::ContentReader& read_content, const std::string& file) {
  // The body goes to a side file first, so an upload that breaks off leaves an earlier file under
  // the same name as it was.
  const std::string partial = file + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  bool written = static_cast<bool>(out);
  const bool received = read_content([&](const char* data, size_t length) {
    // A failed write is only remembered and the callback still returns true, so the rest of the
    // body is taken off the connection and the handler can answer with an error.
    written = written && static_cast<bool>(out.write(data, static_cast<std::streamsize>(length)));
    return true;
  });
  // Closed before the checks because closing flushes the stream's buffer; a write that fails only
  // then still shows up in out.fail().
  out.close();
  std::error_code error;
  if (received && written && !out.fail()) std::filesystem::rename(partial, file, error);
  // A failed rename counts like a failed write: the partial file is removed and the caller is told
  // that nothing was stored. The remove may overwrite `error`, which no longer matters at that
  // point.
  if (!received || !written || out.fail() || error) {
    std::filesystem::remove(partial, error);
    return false;
  }
  return true;
}

// A whole uploaded file, or nothing when it cannot be read.
std::optional<std::string> ReadObjectFile(const std::string& file) {
  // Opened at the end so that tellg() gives the size; the string is then allocated once and filled
  // by a single read from the start.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

}  // namespace

// Registers the routes of a bulk sync in the order a client uses them: ask for an upload address,
// PUT the file there, queue an import or a batch, poll its status. The handlers only record and
// queue the work; ImportWorker does it on its own thread. Authenticate takes mutex_ itself and has
// released it on return, so each handler locks only afterwards.
void CloudSimServer::BulkRoutes() {
  server_->Post(std::string(kAPI) + "/sync/bulk/presigned-url", [this](const httplib::Request& request,
                                                                       httplib::Response& response) {
    auto caller = Authenticate(request, response, true);
    if (!caller) return;
    // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
    // object; the type then stays empty and is refused as unknown.
    const json body = json::parse(request.body, nullptr, false);
    const std::string type = body.is_object() ? body.value("type", "") : "";
    if (!kBulkTypes.contains(type)) return ReplyError(response, 400, "BAD_REQUEST", "unknown bulk type");
    // The path starts with company and type, as in "cmp_x/vouchers/obj_y.csv", and the same two
    // values are stored in the objects row, where RunImport compares them with the import's own.
    const std::string object_path = caller->company_id + "/" + type + "/" + NewID("obj_") + ".csv";
    // The address is good for 900 seconds from now, given as an absolute time so that the PUT
    // handler needs no stored state to judge it.
    const std::string expires = std::to_string(NowSeconds() + 900);
    // The signature covers method, path and expiry. The PUT handler rebuilds exactly this string,
    // so its layout has to change in both places together, and an address with an altered path or
    // expiry no longer matches.
    const std::string signature = HmacSha256Hex(object_secret_, "PUT:" + object_path + ":" + expires);
    // The row starts with uploaded = 0. Only a completed PUT sets it to 1, and RunImport refuses
    // an object whose flag is still 0.
    std::lock_guard lock(mutex_);
    (void)db_->Execute("INSERT INTO objects (path, company_id, type, uploaded) VALUES (?,?,?,0)",
                       {object_path, caller->company_id, type});
    Reply(response, json{{"url", public_base_ + "/objects/" + object_path + "?expires=" + expires +
                                     "&signature=" + signature},
                         {"objectPath", object_path}});
  });

  // Uploads stream to a file: a large company's voucher file is hundreds of megabytes, and a body held
  // in memory and copied into the database kept the uploader waiting for seconds.
  server_->Put(R"(/objects/(.+))", [this](const httplib::Request& request, httplib::Response& response,
                                          const httplib::ContentReader& read_content) {
    // The pattern takes everything after /objects/, slashes included, which gives back the whole
    // path that was signed.
    const std::string object_path = request.matches[1];
    const std::string expires = request.get_param_value("expires");
    const std::string signature = request.get_param_value("signature");
    int delay = 0;
    {
      // The delay is copied out under the lock and slept through without it, so a slow upload does
      // not hold up other requests.
      std::lock_guard lock(mutex_);
      delay = faults_.upload_delay_ms;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto refuse = [&](const char* code, const char* message) {
      // Read all the same: the connection may carry the client's next request.
      read_content([](const char*, size_t) { return true; });
      ReplyError(response, 403, code, message);
    };
    // Checked before the expiry, so the number parsed below is one this server signed itself.
    if (HmacSha256Hex(object_secret_, "PUT:" + object_path + ":" + expires) != signature) {
      return refuse("SignatureDoesNotMatch", "the upload address is not valid");
    }
    // Stays 0 when the text is not a number, which the next check treats as long expired.
    int64_t deadline = 0;
    try {
      deadline = std::stoll(expires);
    } catch (const std::exception&) {
    }
    // An upload that starts in the very second of the deadline is still taken. The time is checked
    // once, before the body is read, so a long transfer may finish after it.
    if (deadline < NowSeconds()) return refuse("AccessDenied", "the upload address has expired");
    const std::string file = ObjectFile(object_path);
    // The body streams to disk without the lock. On failure the objects row is not touched, so a
    // first upload that fails still counts as not uploaded.
    if (!StoreBody(read_content, file)) {
      return ReplyError(response, 500, "InternalError", "the upload could not be stored");
    }
    // The flag is set only after StoreBody has renamed the finished file into place, so an import
    // that sees uploaded = 1 finds a whole file.
    std::lock_guard lock(mutex_);
    (void)db_->Execute("UPDATE objects SET uploaded = 1 WHERE path = ?", {object_path});
    response.status = 200;
  });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // Captures nothing, so the same handler can be registered for each of the three methods.
    const auto refuse = [](const httplib::Request&, httplib::Response& response) {
      ReplyError(response, 405, "MethodNotAllowed", "the upload address accepts only PUT");
    };
    if (std::string(method) == "GET") server_->Get(R"(/objects/(.+))", refuse);
    if (std::string(method) == "POST") server_->Post(R"(/objects/(.+))", refuse);
    if (std::string(method) == "DELETE") server_->Delete(R"(/objects/(.+))", refuse);
  }

  server_->Post(std::string(kAPI) + "/sync/bulk/import",
                [this](const httplib::Request& request, httplib::Response& response) {
                  auto caller = Authenticate(request, response, true);
                  if (!caller) return;
                  const json body = json::parse(request.body, nullptr, false);
                  // Only the form of the request is checked here. Whether the object exists, was
                  // uploaded and belongs to this company is found out by RunImport and shows up as
                  // a failed import in the status route.
                  if (!body.is_object() || !kBulkTypes.contains(body.value("type", "")) ||
                      body.value("objectPath", "").empty()) {
                    return ReplyError(response, 400, "BAD_REQUEST", "type and objectPath are required");
                  }
                  const std::string id = NewID("imp_");
                  {
                    // The row is inserted and its id queued under one lock, so the worker cannot
                    // pick up an id whose row is not there yet.
                    std::lock_guard lock(mutex_);
                    (void)db_->Execute("INSERT INTO imports VALUES (?,?,?,?,?,'waiting',0,'',NULL)",
                                       {id, caller->company_id, body["type"].get<std::string>(),
                                        body["objectPath"].get<std::string>(), body.value("mode", "")});
                    queue_.push_back(id);
                  }
                  // Notified after the lock is released, so the woken worker can take it at once.
                  work_.notify_all();
                  Reply(response, json{{"importId", id}, {"status", "waiting"}}, 202);
                });

  server_->Get(
      std::string(kAPI) + R"(/sync/bulk/imports/([^/]*)/status)",
      [this](const httplib::Request& request, httplib::Response& response) {
        auto caller = Authenticate(request, response, true);
        if (!caller) return;
        std::lock_guard lock(mutex_);
        // The company is part of the condition, so an import of another company gets the same 404
        // as an unknown id.
        auto rows =
            db_->Query("SELECT id, status, progress, error FROM imports WHERE id = ? AND company_id = ?",
                       {std::string(request.matches[1]), caller->company_id});
        if (!rows || rows->empty()) return ReplyError(response, 404, "NOT_FOUND", "no such import");
        const SqlRow& row = (*rows)[0];
        json answer{{"importId", Text(row[0])}, {"status", Text(row[1])}, {"progress", Integer(row[2])}};
        if (!Text(row[3]).empty()) answer["error"] = Text(row[3]);
        Reply(response, answer);
      });

  server_->Post(std::string(kAPI) + "/sync/bulk/import-batch", [this](const httplib::Request& request,
                                                                      httplib::Response& response) {
    auto caller = Authenticate(request, response, true);
    if (!caller) return;
    const json body = json::parse(request.body, nullptr, false);
    // A missing "imports" becomes a null value, which is not an array, so it is refused like one
    // of the wrong type.
    if (!body.is_object() || !body.value("imports", json()).is_array()) {
      return ReplyError(response, 400, "BAD_REQUEST", "imports must be a list");
    }
    // The whole list is checked before anything is inserted; one bad item refuses the request
    // without leaving half a batch behind.
    for (const json& item : body["imports"]) {
      if (!item.is_object() || !kBulkTypes.contains(item.value("type", "")) ||
          item.value("objectPath", "").empty()) {
        return ReplyError(response, 400, "BAD_REQUEST", "every import needs a known type and an objectPath");
      }
    }
    const std::string batch_id = NewID("bat_");
    {
      // Held until every import of the batch is in. RefreshBatch works out the batch from its
      // import rows, so a worker that got in between could finish the first import and mark the
      // batch completed while others were still to be added.
      std::lock_guard lock(mutex_);
      // An empty list is stored as completed at 100 right away: with no import to run, nothing
      // would call RefreshBatch for it.
      const bool empty = body["imports"].empty();
      (void)db_->Execute("INSERT INTO batches VALUES (?,?,?,?,'')",
                         {batch_id, caller->company_id, std::string(empty ? "completed" : "waiting"),
                          static_cast<int64_t>(empty ? 100 : 0)});
      // The mode is stored empty, so an import from a batch replaces all rows of its type and is
      // never a delta.
      for (const json& item : body["imports"]) {
        const std::string id = NewID("imp_");
        (void)db_->Execute("INSERT INTO imports VALUES (?,?,?,?,'','waiting',0,'',?)",
                           {id, caller->company_id, item["type"].get<std::string>(),
                            item["objectPath"].get<std::string>(), batch_id});
        queue_.push_back(id);
      }
    }
    work_.notify_all();
    Reply(response, json{{"batchId", batch_id}, {"status", "waiting"}}, 202);
  });

  server_->Get(
      std::string(kAPI) + R"(/sync/bulk/batches/([^/]*)/status)",
      [this](const httplib::Request& request, httplib::Response& response) {
        auto caller = Authenticate(request, response, true);
        if (!caller) return;
        std::lock_guard lock(mutex_);
        // Reads the stored summary, which RefreshBatch rewrites whenever an import of the batch
        // completes or fails.
        auto rows =
            db_->Query("SELECT id, status, progress, error FROM batches WHERE id = ? AND company_id = ?",
                       {std::string(request.matches[1]), caller->company_id});
        if (!rows || rows->empty()) return ReplyError(response, 404, "NOT_FOUND", "no such batch");
        const SqlRow& row = (*rows)[0];
        json answer{{"batchId", Text(row[0])}, {"status", Text(row[1])}, {"progress", Integer(row[2])}};
        if (!Text(row[3]).empty()) answer["error"] = Text(row[3]);
        Reply(response, answer);
      });
}

// Runs on the thread made by Start and handles one import at a time in the order they were queued.
// Two imports therefore never change table_rows at the same time.
void CloudSimServer::ImportWorker() {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping is looked at before the queue, so a stop leaves the remaining ids unprocessed. An
      // import already running is finished first, because the flag is read only here.
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
      (void)db_->Execute("UPDATE imports SET status = 'active', progress = 10 WHERE id = ?", {id});
    }
    // Slept without the lock, so a client that polls can see the import as active at 10 percent.
    std::this_thread::sleep_for(options_.import_step);
    RunImport(id);
  }
}

// Carries one import from its row to completed or failed. It checks the object, parses the file
// once to validate it, deletes the rows to be replaced, then parses it again to insert. The lock
// is taken in short stretches, so it must not be held by the caller.
void CloudSimServer::RunImport(const std::string& id) {
  std::string company, type, mode, batch, object_path;
  // Takes the lock itself and so may be called only where it is not held. The failures inside the
  // locked block below do the same update inline for that reason.
  const auto fail = [&](const std::string& error) {
    std::lock_guard lock(mutex_);
    (void)db_->Execute("UPDATE imports SET status = 'failed', error = ? WHERE id = ?", {error, id});
    if (!batch.empty()) RefreshBatch(batch);
  };
  {
    std::lock_guard lock(mutex_);
    auto rows =
        db_->Query("SELECT company_id, type, object_path, mode, batch_id FROM imports WHERE id = ?", {id});
    if (!rows || rows->empty()) return;
    const SqlRow& row = (*rows)[0];
    company = Text(row[0]), type = Text(row[1]), object_path = Text(row[2]), mode = Text(row[3]),
    batch = Text(row[4]);
    // Each injected fault is used up by one import, so a value of 2 fails the next two that get
    // here and lets the third run.
    if (faults_.fail_imports > 0) {
      --faults_.fail_imports;
      (void)db_->Execute("UPDATE imports SET status = 'failed', error = ? WHERE id = ?",
                         {std::string("import failed (injected fault)"), id});
      if (!batch.empty()) RefreshBatch(batch);
      return;
    }
    auto object = db_->Query("SELECT uploaded, company_id, type FROM objects WHERE path = ?", {object_path});
    if (!object || object->empty() || Integer((*object)[0][0]) == 0) {
      (void)db_->Execute("UPDATE imports SET status = 'failed', error = ? WHERE id = ?",
                         {"object " + object_path + " was not uploaded", id});
      if (!batch.empty()) RefreshBatch(batch);
      return;
    }
    // The object path came from the client's request, so the owner and type recorded when the
    // address was issued decide, not the path's own text.
    if (Text((*object)[0][1]) != company || Text((*object)[0][2]) != type) {
      (void)db_->Execute("UPDATE imports SET status = 'failed', error = ? WHERE id = ?",
                         {"object " + object_path + " does not hold " + type + " of this company", id});
      if (!batch.empty()) RefreshBatch(batch);
      return;
    }
  }
  // Read without the lock: status polls are answered meanwhile.
  const std::optional<std::string> uploaded = ReadObjectFile(ObjectFile(object_path));
  if (!uploaded) return fail("object " + object_path + " cannot be read");
  const std::string& body = *uploaded;

  // A first pass checks the whole file (and collects the keys a delta replaces) before anything changes;
  // holding every row of a large file at once would cost gigabytes.
  std::vector<std::string> header;
  // Filled only for a delta: the first column of each record, which is the row_key the rows are
  // stored under.
  std::vector<std::string> keys;
  // Counted in the first pass so that the second can report progress as a share of the whole.
  size_t total = 0;
  Status parsed = ForEachCsvRecord(body, header, [&](std::vector<std::string>&& record) {
    ++total;
    if (mode == "delta") keys.push_back(record.empty() ? std::string() : std::move(record.front()));
  });
  if (!parsed) return fail("invalid CSV: " + parsed.error().Text());
  {
    std::lock_guard lock(mutex_);
    (void)db_->Execute("BEGIN");
    // A delta deletes just the rows whose key occurs in the file; any other mode clears the type
    // for this company. The transaction makes the deletion take effect as a whole.
    if (mode == "delta") {
      DeleteTableRows(company, type, keys);
    } else {
      (void)db_->Execute("DELETE FROM table_rows WHERE company_id = ? AND type = ?", {company, type});
    }
    (void)db_->Execute("COMMIT");
  }

  // Rows go in in batches, with the lock let go between them, so status polls are answered while a
  // large file is imported.
  constexpr size_t kBatch = 20000;
  std::vector<std::pair<std::string, std::string>> pending;
  pending.reserve(kBatch);
  // Runs on across batches, so every row keeps its place in the file as its position.
  int64_t position = 0;
  // Locks for one batch and lets go on return, so it is called without the lock. One transaction
  // for the batch spares SQLite a commit per row.
  const auto insert_pending = [&] {
    std::lock_guard lock(mutex_);
    auto insert = db_->Prepare("INSERT INTO table_rows VALUES (?,?,?,?,?)");
    (void)db_->Execute("BEGIN");
    for (const auto& [key, row] : pending) {
      if (insert) (void)insert->Run({company, type, key, position, row});
      ++position;
    }
    (void)db_->Execute("COMMIT");
    pending.clear();
    // Maps the rows done onto 10 to 99. With 50000 rows, the first batch gives 10 + 89 * 20000 /
    // 50000 = 45, the second 81 and the last 99; 100 is left for the completed status. The maximum
    // with 1 avoids dividing by zero for a file without records.
    const int64_t progress = 10 + 89 * position / static_cast<int64_t>(std::max<size_t>(total, 1));
    (void)db_->Execute("UPDATE imports SET progress = ? WHERE id = ?", {progress, id});
  };
  std::optional<RowJsonWriter> writer;
  (void)ForEachCsvRecord(body, header, [&](std::vector<std::string>&& record) {
    if (!writer) writer.emplace(header);
    // Written before the next line moves the first column out of the record; the other way round
    // the JSON could lose its key value.
    std::string row = writer->Write(record);
    pending.emplace_back(record.empty() ? std::string() : std::move(record.front()), std::move(row));
    if (pending.size() == kBatch) insert_pending();
  });
  // Stores the remainder that did not fill a batch, and does no harm when nothing is pending.
  insert_pending();
  std::lock_guard lock(mutex_);
  (void)db_->Execute("UPDATE imports SET status = 'completed', progress = 100 WHERE id = ?", {id});
  if (!batch.empty()) RefreshBatch(batch);
}

// Returns the contents of a company's finished uploads of one type, in the order their rows were
// added. A file that cannot be read gives an empty string, so the list still has one entry per
// upload.
std::vector<std::string> CloudSimServer::UploadedFiles(const std::string& company_id,
                                                       const std::string& type) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> files;
  for (const SqlRow& row :
       db_->Query(
              "SELECT path FROM objects WHERE company_id = ? AND type = ? AND uploaded = 1 ORDER BY rowid",
              {company_id, type})
           .value_or({})) {
    files.push_back(ReadObjectFile(ObjectFile(Text(row[0]))).value_or(""));
  }
  return files;
}

// Expects the caller to hold mutex_, as RunImport and the deleted route do. The keys go through a
// temporary table and not into the statement itself, so their number is not bound by a limit on
// statement parameters.
void CloudSimServer::DeleteTableRows(const std::string& company_id, const std::string& type,
                                     const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  (void)db_->Execute("CREATE TEMP TABLE IF NOT EXISTS doomed_keys (key TEXT PRIMARY KEY)");
  (void)db_->Execute("DELETE FROM doomed_keys");
  // The table outlives the call on this connection, which is why it is emptied above. Repeated
  // keys are ignored, since several rows of a file may share one.
  auto add = db_->Prepare("INSERT OR IGNORE INTO doomed_keys VALUES (?)");
  if (!add) return;
  for (const std::string& key : keys) (void)add->Run({key});
  (void)db_->Execute(
      "DELETE FROM table_rows WHERE company_id = ? AND type = ? AND row_key IN (SELECT key FROM doomed_keys)",
      {company_id, type});
}

// Recomputes a batch from its imports and is called with mutex_ held, after an import's own status
// was updated. Nothing is carried over from the previous state, so calling it again is harmless.
void CloudSimServer::RefreshBatch(const std::string& batch_id) {
  auto rows = db_->Query("SELECT status, error FROM imports WHERE batch_id = ?", {batch_id});
  if (!rows) return;
  size_t done = 0;
  std::string error;
  for (const SqlRow& row : *rows) {
    if (Text(row[0]) == "completed") ++done;
    // Keeps the first error met, which then stands for the whole batch.
    if (Text(row[0]) == "failed" && error.empty()) error = Text(row[1]);
  }
  // Rounded down: two of three imports completed give 66.
  const int64_t progress = rows->empty() ? 100 : static_cast<int64_t>(done * 100 / rows->size());
  // One failure marks the batch failed even while other imports are still waiting; otherwise it is
  // completed only when all are, and active until then.
  const std::string status = !error.empty() ? "failed" : done == rows->size() ? "completed" : "active";
  (void)db_->Execute("UPDATE batches SET status = ?, progress = ?, error = ? WHERE id = ?",
                     {status, progress, error, batch_id});
}

}  // namespace brenvault::cloudsim
