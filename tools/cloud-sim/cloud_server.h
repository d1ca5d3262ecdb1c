// The simulated cloud service: pairing, companies, sync endpoints, presigned uploads and bulk imports,
// stored in SQLite, with every signed request verified as a strict server would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "sqlite_db.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace brenvault::cloudsim {

struct CloudOptions {
  std::string database = ":memory:";
  // Where uploaded files are kept; empty: beside a database file ("<database>.objects"), or, for a
  // database in memory, a temporary folder removed when the server goes.
  std::string objects_folder;
  std::chrono::seconds pairing_ttl{600};
  std::chrono::seconds timestamp_window{300};
  std::chrono::milliseconds import_step{100};  // how long each import stays "active"
  bool auto_claim = false;                     // claim every pairing code at once (the demo)
  // The private key published releases are signed with: the build's test key unless told otherwise
  // ("" publishes them unsigned, as a cloud that does not sign would).
  std::string release_key_file = BRENVAULT_TEST_RELEASE_KEY;
};

// Faults apply to /api/v1 requests and uploads, never to the admin interface.
struct CloudFaults {
  int http5xx = 0;  // answer this many next API requests with 503
  int latency_ms = 0;
  int fail_imports = 0;  // fail this many next imports
  int upload_delay_ms = 0;
  // Answer the next requests whose path ends so with 503: path ending -> how many.
  std::map<std::string, int> fail_paths;
  // Answer every API request with a 307 to this origin (the same path), as a forged or careless
  // front end would.
  std::string redirect_to;
};

class CloudSimServer {
 public:
  explicit CloudSimServer(CloudOptions options);
  ~CloudSimServer();
  CloudSimServer(const CloudSimServer&) = delete;
  CloudSimServer& operator=(const CloudSimServer&) = delete;

  [[nodiscard]] Result<int> Start(const std::string& host, int port);
  void Stop();
  // The files uploaded for one company and type, byte for byte, oldest first (for tests in process).
  [[nodiscard]] std::vector<std::string> UploadedFiles(const std::string& company_id,
                                                       const std::string& type);

  struct Caller {
    std::string connector_id;
    std::string company_id;
  };

 private:
  void Routes();
  void AdminRoutes();
  void BulkRoutes();
  void ReleaseRoutes();
  std::optional<Caller> Authenticate(const httplib::Request& request, httplib::Response& response,
                                     bool company_required);
  bool TakeFault(const httplib::Request& request, httplib::Response& response);
  void ImportWorker();
  void RunImport(const std::string& import_id);
  void RefreshBatch(const std::string& batch_id);
  // One pass over the table whatever the number of keys (the table has no index: it would make a
  // bulk import several times slower). Call with the mutex held.
  void DeleteTableRows(const std::string& company_id, const std::string& type,
                       const std::vector<std::string>& keys);
  nlohmann::json Claim(const std::string& code);
  // The file that holds an uploaded object: named by a digest of its path, never by the path itself.
  [[nodiscard]] std::string ObjectFile(const std::string& object_path) const;

  CloudOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::thread worker_;
  std::mutex mutex_;  // the database, faults and the queue
  std::condition_variable work_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::unique_ptr<Database> db_;
  CloudFaults faults_;
  std::string object_secret_;
  std::optional<nlohmann::json> release_manifest_;
  std::map<std::string, std::string> downloads_;  // "version/component" -> program bytes
  std::string public_base_;                       // http://host:port, for presigned addresses
  std::string objects_folder_;
  bool objects_folder_is_temporary_ = false;
};

}  // namespace brenvault::cloudsim
