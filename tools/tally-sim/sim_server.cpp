/*
 * Plays Tally over HTTP and misbehaves on demand. A POST to / that parses is logged and checked
 * against a snapshot of the fault settings, then held, refused or streamed from the world by
 * WriteAnswer. The /admin routes read and change the same state while such requests run.
 * world_mutex_ guards the books, shared for reading and exclusive for changes; state_mutex_ guards
 * the faults, the request log, the closed companies and the load figures. The constructor
 * registers the routes, Start binds and launches the serving thread, and Stop ends and joins it.
 */
#include "sim_server.h"

#include <httplib.h>

#include <chrono>

#include "sim_answers.h"
#include "sim_mutations.h"

namespace brenvault::tallysim {
namespace {

using nlohmann::json;

constexpr size_t kRequestLogSize = 1000;

// Invalid UTF-8 is written as the replacement character, because dump() would otherwise throw on
// it. The books can hold such bytes (see the "invalid-utf8" quirk), so a world read here and
// posted back does not keep them.
void ReplyJson(httplib::Response& response, const json& body, int status = 200) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

// Counts both end days: 20240228 to 20240301 gives 3 in a leap year. A date that is not eight
// characters long gives 0, which is over no limit.
int DaysBetween(const std::string& from, const std::string& to) {
  if (from.size() != 8 || to.size() != 8) return 0;
  const auto days = [](const std::string& d) {
    return std::chrono::sys_days(std::chrono::year(std::stoi(d.substr(0, 4))) /
                                 std::chrono::month(static_cast<unsigned>(std::stoi(d.substr(4, 2)))) /
                                 std::chrono::day(static_cast<unsigned>(std::stoi(d.substr(6, 2)))));
  };
  return static_cast<int>((days(to) - days(from)).count()) + 1;
}

// What Tally answers for a company that is not open, in each shape real Tally uses.
std::string ClosedCompanyAnswer(const std::string& shape, const std::string& company) {
  if (shape == "empty") return "<ENVELOPE></ENVELOPE>";
  if (shape == "status0") {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA></DATA></BODY>"
           "</ENVELOPE>";
  }
  if (shape == "status1") {
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DESC></DESC><DATA>"
           "<COLLECTION></COLLECTION></DATA></BODY></ENVELOPE>";
  }
  // Reached for "lineerror" and for any shape not known above. The name goes into XML text, so <
  // and & must be escaped.
  std::string name;
  for (const char c : company)
    name += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>Could not "
         "set 'SVCurrentCompany' to '" +
         name + "'</LINEERROR></DATA></BODY></ENVELOPE>";
}

// A positive counter runs down to 0 and then stops the fault; a negative one is never changed, so
// the fault stays on for every request.
bool TakeOne(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) --counter;
  return true;
}

}  // namespace

// faults_ is declared before started_with_, so the copy is made before the move empties the
// parameter. Swapping the two members would leave faults_ with moved-from strings and sets.
TallySimServer::TallySimServer(SimWorld world, Faults faults)
    : server_(std::make_unique<httplib::Server>()),
      world_(std::move(world)),
      faults_(faults),
      started_with_(std::move(faults)) {
  // Answers go out in pieces: without this the last small piece waits for the reader's delayed
  // acknowledgement, 40 ms a request, which a benchmark would count as the connector's.
  server_->set_tcp_nodelay(true);
  Routes();
}

TallySimServer::~TallySimServer() { Stop(); }

Result<int> TallySimServer::Start(const std::string& host, int port) {
  // Binding happens on the caller's thread, so a taken port is reported as an error here and the
  // port is already bound when Start returns; the new thread only serves.
  const int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Error("cannot listen on " + host + ":" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return bound;
}

void TallySimServer::Stop() {
  // Set before stop() so that a request held by hang_requests leaves its wait early instead of
  // delaying the join by up to hang_ms. A second call, such as the destructor's after an explicit
  // Stop, finds nothing to join.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

json TallySimServer::RequestLog() {
  std::lock_guard lock(state_mutex_);
  return json(requests_);
}

void TallySimServer::Routes() {
  server_->Post("/", [this](const httplib::Request& request, httplib::Response& response) {
    auto parsed = ParseSimRequest(request.body);
    if (!parsed) {
      response.status = 400;
      response.set_content(parsed.error().Text(), "text/plain");
      return;
    }
    Faults faults;
    bool closed = false;
    bool fail = false;
    bool drop = false;
    {
      // Everything this request needs from the shared state is settled in one locked block. The
      // sleeps and the answer then work from the copy, so they neither block the admin routes nor
      // see settings change halfway.
      std::lock_guard lock(state_mutex_);
      requests_.push_back(json{{"id", parsed->id},
                               {"company", parsed->company},
                               {"from", parsed->from},
                               {"to", parsed->to},
                               {"filters", parsed->filters},
                               {"contentType", request.get_header_value("Content-Type")}});
      ++load_.requests;
      if (requests_.size() > kRequestLogSize) requests_.pop_front();
      if (!faults_.close_on.empty() && parsed->id == faults_.close_on &&
          faults_.closed_companies.contains(parsed->company)) {
        // Must come before `closed` is worked out, so that the request that triggers the closing
        // is itself answered as closed.
        closed_now_.insert(parsed->company);
      }
      closed = parsed->id != "ListOfCompanies" && faults_.closed_companies.contains(parsed->company) &&
               (faults_.close_on.empty() || closed_now_.contains(parsed->company));
      faults = faults_;
      // The counters are taken from faults_, not from the copy, so that concurrent requests share
      // one count. A request that fails does not use up a drop: with http500 1 and drop 1, the
      // first request gets the 500 and the second is cut off.
      fail = TakeOne(faults_.http500);
      drop = !fail && TakeOne(faults_.drop);
    }
    if (faults.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.latency_ms));
    if (faults.hang_requests.contains(parsed->id)) {
      // Held unanswered, then the connection closes without an answer.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.hang_ms);
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      response.status = 500;
      response.set_header("Connection", "close");
      return;
    }
    if (closed) {
      response.set_content(ClosedCompanyAnswer(faults.closed_shape, parsed->company),
                           "text/xml; charset=utf-8");
      return;
    }
    const bool voucher_request = parsed->id == "AllVouchers" || parsed->id == "VoucherAlterIDScan";
    if (voucher_request && faults.max_voucher_range_days > 0 &&
        DaysBetween(parsed->from, parsed->to) > faults.max_voucher_range_days) {
      fail = true;
    }
    if (fail) {
      response.status = 500;
      response.set_content(
          faults.http500_empty ? "" : "Internal Server Error: Tally could not complete the request",
          "text/plain");
      return;
    }
    AnswerOptions options{faults.pnl_line_error, faults.legacy, faults.ignore_filters};
    // httplib calls the provider after this handler has returned, so the request, options and
    // faults are captured by value. One call writes the entire answer, which is why the offset is
    // ignored.
    response.set_chunked_content_provider(
        "text/xml; charset=utf-8",
        [this, request_copy = *parsed, options, drop, faults](size_t, httplib::DataSink& sink) {
          // Held until the last piece is out, so an answer shows the books at one moment; a change
          // posted meanwhile waits for it, however slow the export.
          std::shared_lock lock(world_mutex_);
          bool first = true;
          int64_t sent = 0;
          const auto write = [&](std::string_view piece) {
            if (drop && first) {
              sink.write(piece.data(), piece.size() / 2);
              return false;
            }
            first = false;
            // A piece of 500,000 bytes at 2 MB/s waits 0.25 s before it is written.
            if (faults.export_mb_per_s > 0) {
              std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(piece.size()) /
                                                                        (faults.export_mb_per_s * 1e6)));
            }
            // With a limit of 1000 and 900 bytes sent, a piece of 300 is cut to 100 and the answer
            // ends there. An answer of exactly the limit goes out whole.
            if (faults.max_answer_bytes > 0 &&
                sent + static_cast<int64_t>(piece.size()) > faults.max_answer_bytes) {
              sink.write(piece.data(), static_cast<size_t>(faults.max_answer_bytes - sent));
              sent = faults.max_answer_bytes;
              return false;
            }
            sent += static_cast<int64_t>(piece.size());
            return sink.write(piece.data(), piece.size());
          };
          const bool complete = WriteAnswer(world_, request_copy, options, write);
          {
            // Taken while world_mutex_ is held. Code that needs both locks must take them in this
            // order, or it can deadlock with an answer being written.
            std::lock_guard state_lock(state_mutex_);
            load_.answer_bytes += sent;
            load_.largest_answer = std::max(load_.largest_answer, sent);
          }
          if (!complete) return false;  // closes the connection mid-answer
          sink.done();
          return true;
        });
  });

  server_->Get("/admin/health", [](const httplib::Request&, httplib::Response& response) {
    ReplyJson(response, json{{"ok", true}});
  });
  server_->Get("/admin/requests", [this](const httplib::Request&, httplib::Response& response) {
    ReplyJson(response, RequestLog());
  });
  server_->Post("/admin/requests/clear", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(state_mutex_);
    requests_.clear();
    load_ = TallyLoad{};
    ReplyJson(response, json{{"ok", true}});
  });
  server_->Get("/admin/load", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(state_mutex_);
    ReplyJson(response, json{{"requests", load_.requests},
                             {"answerBytes", load_.answer_bytes},
                             {"largestAnswer", load_.largest_answer}});
  });
  server_->Get("/admin/world", [this](const httplib::Request&, httplib::Response& response) {
    std::shared_lock lock(world_mutex_);
    ReplyJson(response, WorldToJson(world_));
  });
  server_->Post("/admin/world", [this](const httplib::Request& request, httplib::Response& response) {
    // Parsing without exceptions yields a discarded value for bad JSON, which WorldFromJson
    // reports as an error. The new world is built before the lock is taken, so the old one stays
    // in place on failure and answers are not held up by the parsing.
    const json document = json::parse(request.body, nullptr, false);
    auto world = WorldFromJson(document);
    if (!world) return ReplyJson(response, json{{"error", world.error().Text()}}, 400);
    std::unique_lock lock(world_mutex_);
    world_ = std::move(*world);
    ReplyJson(response, json{{"ok", true}});
  });
  server_->Post("/admin/change", [this](const httplib::Request& request, httplib::Response& response) {
    const json change = json::parse(request.body, nullptr, false);
    std::unique_lock lock(world_mutex_);
    auto applied = ApplyChange(world_, change);
    if (!applied) return ReplyJson(response, json{{"error", applied.error().Text()}}, 400);
    ReplyJson(response, *applied);
  });
  server_->Post("/admin/faults", [this](const httplib::Request& request, httplib::Response& response) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(response, json{{"error", "faults are a JSON object"}}, 400);
    std::lock_guard lock(state_mutex_);
    // Reset first, so that the other keys in the same body apply on top of the starting settings.
    // A key that is absent keeps the value in force.
    if (body.value("clear", false)) faults_ = started_with_;
    faults_.latency_ms = body.value("latencyMs", faults_.latency_ms);
    faults_.http500 = body.value("http500", faults_.http500);
    faults_.drop = body.value("drop", faults_.drop);
    faults_.max_voucher_range_days = body.value("maxVoucherRangeDays", faults_.max_voucher_range_days);
    faults_.pnl_line_error = body.value("pnlLineError", faults_.pnl_line_error);
    faults_.legacy = body.value("legacyTally", faults_.legacy);
    faults_.ignore_filters = body.value("ignoreFilters", faults_.ignore_filters);
    faults_.export_mb_per_s = body.value("exportMBPerSecond", faults_.export_mb_per_s);
    faults_.max_answer_bytes = body.value("maxAnswerBytes", faults_.max_answer_bytes);
    faults_.http500_empty = body.value("http500Empty", faults_.http500_empty);
    faults_.closed_shape = body.value("closedShape", faults_.closed_shape);
    faults_.hang_ms = body.value("hangMs", faults_.hang_ms);
    faults_.close_on = body.value("closeOn", faults_.close_on);
    // Any post to this route reopens the companies that close_on had closed; they close again when
    // that request ID is next asked.
    closed_now_.clear();
    const auto names = [&body](const char* key, std::set<std::string>& into) {
      const auto found = body.find(key);
      // A given array replaces the set, so an empty one clears it; a missing key or another type
      // leaves it alone.
      if (found == body.end() || !found->is_array()) return;
      into.clear();
      for (const json& name : *found) {
        if (name.is_string()) into.insert(name.get<std::string>());
      }
    };
    names("closedCompanies", faults_.closed_companies);
    names("hangRequests", faults_.hang_requests);
    ReplyJson(response, json{{"ok", true}});
  });
}

}  // namespace brenvault::tallysim
