// The control channel's server: JSON requests over HTTP on the loopback interface, each handed to
// one request handler.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "ipc/protocol.h"
#include "logging/logger.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace brenvault::ipc {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Response HandleRequest(const Request& request) = 0;
};

class Server final {
 public:
  // Port 0 lets the system choose (tests); the service uses 9123.
  Server(std::shared_ptr<RequestHandler> handler, const Logger& logger, int port = kControlPort);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPollingLogger(const Logger& logger);
  // Binds in a task of its own: a port that cannot be bound is logged there and does not fail Start.
  [[nodiscard]] Status Start();
  void Stop();
  // The port once listening, 0 before.
  [[nodiscard]] int port() const;

 private:
  void Listen();
  void Handle(const httplib::Request& request, httplib::Response& response);

  std::shared_ptr<RequestHandler> handler_;
  Logger logger_;
  Logger polling_logger_;
  int requested_port_;
  mutable std::mutex mutex_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  bool running_ = false;
  int bound_port_ = 0;
};

}  // namespace brenvault::ipc
