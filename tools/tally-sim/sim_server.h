// The simulated Tally as an HTTP server on a loopback port, with an admin interface through which
// tests change the books and inject faults.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "sim_world.h"

namespace httplib {
class Server;
}

namespace brenvault::tallysim {

// Faults apply to Tally requests (POST /), never to the admin interface.
struct Faults {
  int latency_ms = 0;
  int http500 = 0;  // answer this many next requests with HTTP 500 and a plain-text body; -1: all
  int drop = 0;     // cut this many next answers off halfway and close the connection; -1: all
  int max_voucher_range_days = 0;  // voucher requests over longer ranges fail with HTTP 500; 0: no limit
  std::string pnl_line_error;
  bool legacy = false;           // answer as an older Tally: no change probe, collection filters ignored
  bool ignore_filters = false;   // collection filters ignored, the change probe answered
  double export_mb_per_s = 0;    // answers take time in proportion to their size; 0: as fast as it can
  int64_t max_answer_bytes = 0;  // a longer answer is cut off there, as Tally out of memory; 0: no limit
  bool http500_empty = false;    // the HTTP 500 answers carry an empty body, as a busy Tally's do
  // Companies the user closed after Tally listed them: the list still names them, every other
  // request for one is answered in `closed_shape`: "lineerror" (STATUS 0 and "Could not set
  // 'SVCurrentCompany'"), "empty" (<ENVELOPE></ENVELOPE>), "status0" (STATUS 0, empty DATA) or
  // "status1" (STATUS 1, an empty COLLECTION).
  std::set<std::string> closed_companies;
  std::string closed_shape = "lineerror";
  // When set, those companies close only when Tally is asked this request ID (that request
  // included): the user closed the company in the middle of a run.
  std::string close_on;
  // Request IDs Tally never answers, as when a TDL it cannot compile holds it in an error dialog.
  std::set<std::string> hang_requests;
  int hang_ms = 60000;  // how long such a request is held before the connection is closed
};

// What Tally was asked and how much it answered, since the start or the last clear.
struct TallyLoad {
  int64_t requests = 0;
  int64_t answer_bytes = 0;
  int64_t largest_answer = 0;
};

class TallySimServer {
 public:
  explicit TallySimServer(SimWorld world, Faults faults = {});
  ~TallySimServer();
  TallySimServer(const TallySimServer&) = delete;
  TallySimServer& operator=(const TallySimServer&) = delete;

  // Binds (port 0: any free port) and serves in a thread of its own; returns the port.
  [[nodiscard]] Result<int> Start(const std::string& host, int port);
  void Stop();

 private:
  void Routes();
  nlohmann::json RequestLog();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_mutex world_mutex_;
  SimWorld world_;
  std::mutex state_mutex_;  // faults and the request log
  Faults faults_;
  Faults started_with_;  // what "clear" returns to: the command line's settings
  std::deque<nlohmann::json> requests_;
  TallyLoad load_;
  std::atomic<bool> stopping_{false};
  std::set<std::string> closed_now_;  // the closing companies that `close_on` has closed
};

}  // namespace brenvault::tallysim
