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

#include "core/host_parts.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "ipc/protocol.h"
#include "logging/logger.h"
#include "platform/sockets.h"

namespace brenvault::ipc {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Response HandleRequest(const Request& request) = 0;
};

class Server final : public ControlServer {
 public:
  static constexpr size_t kMaxRequestBytes = size_t{1024} * 1024;
  static constexpr size_t kMaxHeaderBytes = size_t{16} * 1024;
  static constexpr size_t kMaxHeaderLines = 64;
  // The request line and headers (with the key's proof) must arrive within this, the whole request
  // within the second.
  static constexpr std::chrono::seconds kHeaderArrivalLimit{1};
  static constexpr std::chrono::seconds kRequestArrivalLimit{3};
  // Connections read at once. When all are taken, the oldest one whose request has not arrived whole
  // yet is closed to make room: idle peers cannot keep a request that arrives at once from its answer.
  static constexpr int kMaxConnections = 512;
  // A request's time (sent with it, under the proof) may differ from the service's by this much;
  // its nonce is remembered for as long as it could be accepted.
  static constexpr std::chrono::seconds kRequestTimeWindow{60};
  // How long a nonce is remembered: a request is sent at most a window before it arrives and taken at
  // most a window after it was sent.
  static constexpr std::chrono::seconds kNonceMemory = 2 * kRequestTimeWindow;
  // How long Start waits for a port another program holds before it gives up.
  static constexpr std::chrono::seconds kBindPatience{15};
  // How long Stop lets requests in progress finish before it returns without them.
  static constexpr std::chrono::milliseconds kStopGrace{500};

  // Port 0 lets the system choose (tests); the service uses 9123. `key_path` is where the channel's
  // key is written at each start (empty: "control.key" in the data folder). `time` paces the retries
  // of a taken port; the connections' deadlines are the sockets' own.
  Server(std::shared_ptr<RequestHandler> handler, const Logger& logger, int port = kControlPort,
         std::string key_path = {}, std::shared_ptr<Scheduler> time = SystemScheduler());
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPollingLogger(const Logger& logger);
  // Binds the port, retrying with a growing pause while another program holds it (up to the bind
  // patience), then writes a new channel key and listens. When the port stays taken, the key file
  // is removed (so no client trusts whoever holds the port with the last key) and Start fails: a
  // service without its channel does not report itself ready.
  [[nodiscard]] Status Start() override;
  // Closes the listener at once, whenever it is called; waits briefly for requests in progress.
  void Stop() override;
  // The port once listening, 0 before.
  [[nodiscard]] int port() const;

 private:
  struct Shared;
  [[nodiscard]] Result<platform::LoopbackListener> BindPatiently();
  void RemoveKeyOfThisRun();

  std::shared_ptr<Shared> shared_;
  int requested_port_;
  std::string key_path_;
  std::shared_ptr<Scheduler> time_;
  std::mutex mutex_;  // the running state
  std::thread listener_;
  bool running_ = false;
};

}  // namespace brenvault::ipc
