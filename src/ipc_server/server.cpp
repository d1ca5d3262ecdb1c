#include "ipc_server/server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>

#include "ipc/channel_auth.h"
#include "platform/data_paths.h"
#include "platform/sockets.h"

namespace brenvault::ipc {
namespace {

void PlainText(httplib::Response& response, int status, const char* text) {
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

bool FromLoopback(const std::string& address) {
  return address.rfind("127.0.0.1", 0) == 0 || address.rfind("::1", 0) == 0 || address.rfind("[::1]", 0) == 0;
}

// Methods the HTTP library does not route (TRACE, CONNECT) or does not even know (PROPFIND, any
// other token) end in its own 404 or 400; the channel answers them as it answers GET: 405. A request
// line that is malformed stays a 400.
bool IsUnroutedMethod(const httplib::Request& request) {
  if (request.method.empty() || request.method == "POST") return false;
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return false;
  for (const char c : request.method) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// A web page can make the user's browser post to 127.0.0.1, and a rebinding host name can point
// there too. Browsers send an Origin header or a foreign Host, or a form body type; our client
// sends none of these, so refusing them costs nothing.
const char* BrowserRefusal(const httplib::Request& request, int port) {
  if (request.has_header("Origin")) return "requests from web pages are not accepted";
  const std::string host = request.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port);
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix && host != "[::1]" + suffix) {
    return "unexpected Host header";
  }
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type != "application/json") return "Content-Type must be application/json";
  return nullptr;
}

bool IsPollingType(const std::string& type) { return type == "GET_STATUS" || type == "GET_CONFIG"; }

// Nonces of accepted requests, the most recent few thousand: a request seen once is not taken again.
class RecentNonces {
 public:
  static constexpr size_t kKept = 4096;

  bool Remember(const std::string& nonce) {
    std::lock_guard lock(mutex_);
    if (!seen_.insert(nonce).second) return false;
    order_.push_back(nonce);
    if (order_.size() > kKept) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace

// What the listener and the request workers share. It outlives the Server object when Stop leaves a
// request to finish on its own.
struct Server::Shared {
  Shared(std::shared_ptr<RequestHandler> request_handler, const Logger& server_logger)
      : handler(std::move(request_handler)), logger(server_logger), polling_logger(server_logger) {}

  std::shared_ptr<RequestHandler> handler;
  Logger logger;
  std::mutex mutex;  // the polling logger and the key
  Logger polling_logger;
  std::string key;
  RecentNonces nonces;
  std::atomic<int> bound_port{0};
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool listener_done = false;

  void Handle(const httplib::Request& request, httplib::Response& response);
  [[nodiscard]] const char* ProofRefusal(const httplib::Request& request, const std::string& current_key);
  void MarkListenerDone() {
    std::lock_guard lock(done_mutex);
    listener_done = true;
    done_changed.notify_all();
  }
};

Server::Server(std::shared_ptr<RequestHandler> handler, const Logger& logger, int port, std::string key_path)
    : shared_(std::make_shared<Shared>(std::move(handler), logger.With({{"component", "IPCServer"}}))),
      requested_port_(port),
      key_path_(key_path.empty() ? ControlKeyPath(GetDataDir()) : std::move(key_path)) {}

Server::~Server() { Stop(); }

void Server::SetPollingLogger(const Logger& logger) {
  std::lock_guard lock(shared_->mutex);
  shared_->polling_logger = logger;
}

int Server::port() const { return shared_->bound_port; }

Status Server::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return Ok();
  // A new key at each start: whatever a program that held the port before learnt is worthless now.
  auto key = NewControlKey();
  if (!key) return key.error().Wrap("failed to make the control channel's key");
  if (Status written = WriteControlKey(key_path_, *key); !written) {
    shared_->logger.Error("[IPC] Failed to write the channel key",
                          {{"path", key_path_}, {"error", written.error()}});
    return written.error().Wrap("failed to write the control channel's key");
  }
  {
    std::lock_guard key_lock(shared_->mutex);
    shared_->key = std::move(*key);
  }
  shared_->nonces.Clear();
  auto http = std::make_shared<httplib::Server>();
  // Without SO_REUSEPORT (the library's default adds it), a second listener on the port fails
  // instead of silently sharing the channel's requests.
  http->set_socket_options(
      [](socket_t sock) { platform::MakeListenerExclusive(static_cast<std::intptr_t>(sock)); });
  // Any local process can connect: a body is small or refused before it is read (413), a request
  // must arrive within seconds, and idle connections cannot take every worker.
  http->set_payload_max_length(kMaxRequestBytes);
  http->set_read_timeout(kRequestArrivalLimit);
  http->set_keep_alive_timeout(kRequestArrivalLimit.count());
  // The library takes ownership of the queue it is handed.
  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  const auto handle = [shared = shared_](const httplib::Request& request, httplib::Response& response) {
    shared->Handle(request, response);
  };
  http->Get(".*", handle);
  http->Post(".*", handle);
  http->Put(".*", handle);
  http->Delete(".*", handle);
  http->Patch(".*", handle);
  http->Options(".*", handle);
  http->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& request, httplib::Response& response) {
        if ((response.status != 400 && response.status != 404) || !response.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // A request line the library could not read carries no peer address yet; the listener is
        // bound to loopback, so such a peer is on this machine.
        if (!request.remote_addr.empty() && !FromLoopback(request.remote_addr)) {
          PlainText(response, 403, "Forbidden");
        } else if (IsUnroutedMethod(request)) {
          PlainText(response, 405, "Method Not Allowed");
        } else {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  {
    std::lock_guard done(shared_->done_mutex);
    shared_->listener_done = false;
  }
  running_ = true;
  http_ = http;
  listener_ = std::thread([http, shared = shared_, port = requested_port_] {
    Listen(*http, *shared, port);
    shared->MarkListenerDone();
  });
  return Ok();
}

void Server::Listen(httplib::Server& http, Shared& shared, int requested_port) {
  errno = 0;
  const int port = requested_port == 0
                       ? http.bind_to_any_port("127.0.0.1")
                       : (http.bind_to_port("127.0.0.1", requested_port) ? requested_port : -1);
  if (port < 0) {
    const int cause = errno;
    shared.logger.Error("[IPC] HTTP server error",
                        {{"error", "listen tcp 127.0.0.1:" + std::to_string(requested_port) +
                                       ": bind: " + (cause != 0 ? SystemErrorText(cause) : "cannot bind")}});
    return;
  }
  shared.bound_port = port;
  shared.logger.Info("[IPC] HTTP server listening", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  if (!http.listen_after_bind() && shared.bound_port != 0) {
    shared.logger.Error("[IPC] HTTP server error", {{"error", "the listener stopped"}});
  }
}

void Server::Stop() {
  std::unique_lock lock(mutex_);
  if (!running_) return;
  running_ = false;
  std::shared_ptr<httplib::Server> http = std::move(http_);
  lock.unlock();
  shared_->bound_port = 0;
  // The library ignores stop() until its accept loop runs; until then keep asking, so a stop that
  // comes right after Start still ends the listener.
  std::unique_lock done(shared_->done_mutex);
  while (!shared_->listener_done && !http->is_running()) {
    shared_->done_changed.wait_for(done, std::chrono::milliseconds(2));
  }
  if (!shared_->listener_done) http->stop();
  // The listener drains the requests in progress before it returns; a Tally that never answers must
  // not hold the service's stop, so a request still running finishes on its own afterwards.
  const bool finished =
      shared_->done_changed.wait_for(done, kStopGrace, [this] { return shared_->listener_done; });
  done.unlock();
  if (finished) {
    listener_.join();
  } else {
    listener_.detach();
  }
  shared_->logger.Info("[IPC] HTTP server stopped");
}

const char* Server::Shared::ProofRefusal(const httplib::Request& request, const std::string& current_key) {
  const std::string nonce = request.get_header_value(kNonceHeader);
  if (nonce.size() < 16 || nonce.size() > 64) return "no channel proof";
  const std::string proof = request.get_header_value(kProofHeader);
  if (!ProofsEqual(RequestProof(current_key, nonce, request.body), proof)) return "wrong channel proof";
  if (!nonces.Remember(nonce)) return "a request already answered";
  return nullptr;
}

void Server::Shared::Handle(const httplib::Request& request, httplib::Response& response) {
  const std::string peer = request.remote_addr + ":" + std::to_string(request.remote_port);
  if (!FromLoopback(request.remote_addr)) {
    logger.Warn("[IPC] HTTP request rejected from non-localhost", {{"ip", peer}});
    return PlainText(response, 403, "Forbidden");
  }
  if (request.method != "POST") return PlainText(response, 405, "Method Not Allowed");
  if (const char* refusal = BrowserRefusal(request, bound_port)) {
    logger.Warn("[IPC] HTTP request refused", {{"reason", refusal}});
    return PlainText(response, 403, "Forbidden");
  }
  Logger polling = logger;
  std::string current_key;
  {
    std::lock_guard lock(mutex);
    polling = polling_logger;
    current_key = key;
  }
  // Only administrators and connector users can read the key: every other account stops here.
  if (const char* refusal = ProofRefusal(request, current_key)) {
    logger.Warn("[IPC] HTTP request refused", {{"reason", refusal}});
    return PlainText(response, 403, "Forbidden");
  }
  const std::string nonce = request.get_header_value(kNonceHeader);
  const auto answer_with = [&](int status, const Response& answer) {
    std::string body = EncodeResponse(answer);
    response.status = status;
    response.set_header(kProofHeader, ResponseProof(current_key, nonce, body));
    response.set_content(body, "application/json");
  };
  auto decoded = DecodeRequest(request.body);
  if (!decoded) {
    logger.Error("[IPC] Failed to parse HTTP request", {{"error", decoded.error()}});
    return answer_with(400, ErrorResponse("Invalid request format"));
  }
  const bool quiet = IsPollingType(decoded->type);
  const Logger& log = quiet ? polling : logger;
  const auto write = [&](const char* message, const std::string& type) {
    if (quiet) {
      log.Debug(message, {{"type", type}});
    } else {
      log.Info(message, {{"type", type}});
    }
  };
  write("[IPC] HTTP request", decoded->type);
  const Response answer = handler->HandleRequest(*decoded);
  answer_with(200, answer);
  write("[IPC] HTTP response", answer.type);
}

}  // namespace brenvault::ipc
