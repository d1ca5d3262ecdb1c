#include "ipc_server/server.h"

#include <httplib.h>

#include <condition_variable>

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

}  // namespace

Server::Server(std::shared_ptr<RequestHandler> handler, const Logger& logger, int port)
    : handler_(std::move(handler)),
      logger_(logger.With({{"component", "IPCServer"}})),
      polling_logger_(logger_),
      requested_port_(port) {}

Server::~Server() { Stop(); }

void Server::SetPollingLogger(const Logger& logger) {
  std::lock_guard lock(mutex_);
  polling_logger_ = logger;
}

int Server::port() const {
  std::lock_guard lock(mutex_);
  return bound_port_;
}

Status Server::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return Ok();
  http_ = std::make_unique<httplib::Server>();
  // Without SO_REUSEPORT (the library's default adds it), a second listener on the port fails
  // instead of silently sharing the channel's requests.
  http_->set_socket_options(
      [](socket_t sock) { platform::MakeListenerExclusive(static_cast<std::intptr_t>(sock)); });
  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  http_->Get(".*", handle);
  http_->Post(".*", handle);
  http_->Put(".*", handle);
  http_->Delete(".*", handle);
  http_->Patch(".*", handle);
  http_->Options(".*", handle);
  running_ = true;
  listener_ = std::thread([this] { Listen(); });
  return Ok();
}

void Server::Listen() {
  httplib::Server* http = nullptr;
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    http = http_.get();
    if (http == nullptr) return;
    port = requested_port_ == 0 ? http->bind_to_any_port("127.0.0.1")
                                : (http->bind_to_port("127.0.0.1", requested_port_) ? requested_port_ : -1);
    if (port < 0) {
      logger_.Error("[IPC] HTTP server error",
                    {{"error", "listen tcp 127.0.0.1:" + std::to_string(requested_port_) +
                                   ": bind: address already in use"}});
      return;
    }
    bound_port_ = port;
  }
  logger_.Info("[IPC] HTTP server listening", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  if (!http->listen_after_bind()) {
    std::lock_guard lock(mutex_);
    if (running_) logger_.Error("[IPC] HTTP server error", {{"error", "the listener stopped"}});
  }
}

void Server::Stop() {
  std::unique_lock lock(mutex_);
  if (!running_) return;
  running_ = false;
  httplib::Server* http = http_.get();
  lock.unlock();
  http->stop();
  if (listener_.joinable()) listener_.join();
  lock.lock();
  http_.reset();
  bound_port_ = 0;
  logger_.Info("[IPC] HTTP server stopped");
}

void Server::Handle(const httplib::Request& request, httplib::Response& response) {
  const std::string peer = request.remote_addr + ":" + std::to_string(request.remote_port);
  if (!FromLoopback(request.remote_addr)) {
    logger_.Warn("[IPC] HTTP request rejected from non-localhost", {{"ip", peer}});
    return PlainText(response, 403, "Forbidden");
  }
  if (request.method != "POST") return PlainText(response, 405, "Method Not Allowed");
  if (const char* refusal = BrowserRefusal(request, port())) {
    logger_.Warn("[IPC] HTTP request refused", {{"reason", refusal}});
    return PlainText(response, 403, "Forbidden");
  }
  auto decoded = DecodeRequest(request.body);
  if (!decoded) {
    logger_.Error("[IPC] Failed to parse HTTP request", {{"error", decoded.error()}});
    response.status = 400;
    response.set_content(EncodeResponse(ErrorResponse("Invalid request format")), "application/json");
    return;
  }
  Logger polling = [this] {
    std::lock_guard lock(mutex_);
    return polling_logger_;
  }();
  const bool quiet = IsPollingType(decoded->type);
  const Logger& log = quiet ? polling : logger_;
  const auto write = [&](const char* message, const std::string& type) {
    if (quiet) {
      log.Debug(message, {{"type", type}});
    } else {
      log.Info(message, {{"type", type}});
    }
  };
  write("[IPC] HTTP request", decoded->type);
  const Response answer = handler_->HandleRequest(*decoded);
  response.status = 200;
  response.set_content(EncodeResponse(answer), "application/json");
  write("[IPC] HTTP response", answer.type);
}

}  // namespace brenvault::ipc
