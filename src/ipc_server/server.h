// The control channel's server: JSON requests over HTTP on the loopback interface, each handed to
// one request handler. Any local process can connect, so every request has a deadline for its whole
// arrival and bounded headers and body, and each connection is read by a thread of its own: slow or
// idle peers cannot delay anyone else's request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/protocol.h"
#include "logging/logger.h"

namespace brenvault::ipc {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Response HandleRequest(const Request& request) = 0;
};

class Server final {
 public:
  static constexpr size_t kMaxRequestBytes = size_t{1024} * 1024;
  static constexpr size_t kMaxHeaderBytes = size_t{16} * 1024;
  static constexpr size_t kMaxHeaderLines = 64;
  // The whole request (request line, headers and body) must arrive within this.
  static constexpr std::chrono::seconds kRequestArrivalLimit{3};
  // Connections read at once; one more is closed at once.
  static constexpr int kMaxConnections = 512;
  // How long Stop lets requests in progress finish before it returns without them.
  static constexpr std::chrono::milliseconds kStopGrace{500};

  // Port 0 lets the system choose (tests); the service uses 9123. `key_path` is where the channel's
  // key is written at each start (empty: "control.key" in the data folder).
  Server(std::shared_ptr<RequestHandler> handler, const Logger& logger, int port = kControlPort,
         std::string key_path = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPollingLogger(const Logger& logger);
  // Makes and writes a new channel key (failing when it cannot), then binds in a task of its own: a
  // port that cannot be bound is logged there and does not fail Start.
  [[nodiscard]] Status Start();
  // Closes the listener at once, whenever it is called; waits briefly for requests in progress.
  void Stop();
  // The port once listening, 0 before.
  [[nodiscard]] int port() const;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  int requested_port_;
  std::string key_path_;
  std::mutex mutex_;  // the running state
  std::thread listener_;
  bool running_ = false;
};

}  // namespace brenvault::ipc
