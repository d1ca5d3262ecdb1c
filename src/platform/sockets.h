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
#include "core/unique_native.h"

namespace brenvault::platform {

using Deadline = std::chrono::steady_clock::time_point;

// Makes a listening socket the port's only listener: a second program that binds the same port
// fails instead of sharing its connections, while a restart may still rebind at once.
void MakeListenerExclusive(std::intptr_t native_socket);

// Closes a socket (each backend defines it); the error names `what`.
[[nodiscard]] Status CloseNativeSocket(std::intptr_t native_socket, const std::string& what);

// Ownership of one socket: the listener's and each connection's.
using SocketHandle = UniqueNative<NumberedKind<CloseNativeSocket>>;

// One accepted connection; closed when it goes out of scope.
class StreamSocket {
 public:
  StreamSocket() = default;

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
  StreamSocket(std::intptr_t native, std::string peer) : native_(native), peer_(std::move(peer)) {}

  SocketHandle native_;
  std::string peer_;
};

// A listener on 127.0.0.1; closed when it goes out of scope.
class LoopbackListener {
 public:
  // Port 0 lets the system choose. The error names the system's cause ("bind: Address already in use").
  [[nodiscard]] static Result<LoopbackListener> Bind(int port);

  LoopbackListener() = default;

  [[nodiscard]] int port() const { return port_; }
  // A connection, or nothing when none arrived within `wait`.
  [[nodiscard]] Result<std::optional<StreamSocket>> Accept(std::chrono::milliseconds wait);

 private:
  LoopbackListener(std::intptr_t native, int port) : native_(native), port_(port) {}

  SocketHandle native_;
  int port_ = 0;
};

// Whether the program listening on 127.0.0.1:`port` runs as an administrator (root; LocalSystem on
// Windows) or as this process's own account: the accounts a client of the connector's service can
// trust not to be another user's squatter. ErrorCode::kNotFound when nothing listens there;
// ErrorCode::kRefused, naming the account, when someone else does.
[[nodiscard]] Status CheckLoopbackListenerOwner(int port);

// Opens a connection to 127.0.0.1:`port` and closes it again: wakes the listener there out of its
// wait (a server's stop, without the listener having to look at the clock).
[[nodiscard]] Status KnockOnLoopback(int port);

}  // namespace brenvault::platform
