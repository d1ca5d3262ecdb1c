// Loopback TCP for the control channel: a listener on 127.0.0.1 that is its port's only listener, and
// the connections it accepts, read and written against deadlines so no peer can hold a reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace brenvault::platform {

using Deadline = std::chrono::steady_clock::time_point;

// Makes a listening socket the port's only listener: a second program that binds the same port
// fails instead of sharing its connections, while a restart may still rebind at once.
void MakeListenerExclusive(std::intptr_t native_socket);

// One accepted connection; closed when it goes out of scope.
class StreamSocket {
 public:
  StreamSocket() = default;
  StreamSocket(StreamSocket&& other) noexcept
      : native_(std::exchange(other.native_, kClosed)), peer_(std::move(other.peer_)) {}
  StreamSocket& operator=(StreamSocket&& other) noexcept;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;
  ~StreamSocket();

  // The peer's address and port as "127.0.0.1:PORT" ("[::1]:PORT" for IPv6).
  [[nodiscard]] const std::string& peer() const { return peer_; }
  // Up to `capacity` bytes as soon as any arrive; 0 when the peer has finished sending; an error with
  // ErrorCode::kTimeout when nothing came before `deadline`.
  [[nodiscard]] Result<size_t> ReadSome(char* buffer, size_t capacity, Deadline deadline);
  // Every byte, or an error (kTimeout when the peer does not take them before `deadline`).
  [[nodiscard]] Status WriteAll(std::string_view bytes, Deadline deadline);
  // No more bytes will be sent; the peer reads the end of the answer.
  void ShutdownSending();

 private:
  friend class LoopbackListener;
  static constexpr std::intptr_t kClosed = -1;
  StreamSocket(std::intptr_t native, std::string peer) : native_(native), peer_(std::move(peer)) {}
  void CloseNow();

  std::intptr_t native_ = kClosed;
  std::string peer_;
};

// A listener on 127.0.0.1; closed when it goes out of scope.
class LoopbackListener {
 public:
  // Port 0 lets the system choose. The error names the system's cause ("bind: Address already in use").
  [[nodiscard]] static Result<LoopbackListener> Bind(int port);

  LoopbackListener() = default;
  LoopbackListener(LoopbackListener&& other) noexcept
      : native_(std::exchange(other.native_, kClosed)), port_(other.port_) {}
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  [[nodiscard]] int port() const { return port_; }
  // A connection, or nothing when none arrived within `wait`.
  [[nodiscard]] Result<std::optional<StreamSocket>> Accept(std::chrono::milliseconds wait);

 private:
  static constexpr std::intptr_t kClosed = -1;
  LoopbackListener(std::intptr_t native, int port) : native_(native), port_(port) {}
  void CloseNow();

  std::intptr_t native_ = kClosed;
  int port_ = 0;
};

}  // namespace brenvault::platform
