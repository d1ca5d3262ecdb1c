// Loopback TCP on POSIX sockets, waits through poll.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace brenvault::platform {
namespace {

// Carries TCP over the IPv4 loopback address with a deadline on each wait. A listener is bound,
// accepts connections as streams, and each stream reads, writes and half-closes. Every transfer
// first polls for readiness and then makes a call that does not block, so a peer that stalls costs
// no more than the deadline. Timeouts have their own error code on streams, while an accept that
// runs out of time is an empty result.
int Fd(std::intptr_t native) { return static_cast<int>(native); }

Error SocketError(const std::string& what, int cause) { return Error(what + ": " + SystemErrorText(cause)); }

// Milliseconds left until `deadline` for poll, 0 once it has passed.
int MillisecondsLeft(Deadline deadline) {
  // Rounded up: a wait rounded down returns just before the deadline, and then spins through
  // waits of zero until it passes.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Waits until the socket is ready for `events`; false when the deadline passed first.
Result<bool> WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int waited = ::poll(&entry, 1, MillisecondsLeft(deadline));
    // Also true for an error or hang-up, which poll reports unasked; the recv, send or accept that
    // follows then brings out the cause.
    if (waited > 0) return true;
    if (waited < 0 && errno != EINTR) return SocketError("poll", errno);
    // The clock is checked again because poll may return 0 early: at the cap, or when less than a
    // millisecond was left and rounded down to 0.
    if (waited == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::string PeerText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

// 127.0.0.1:`port`, for the listener's bind and a knock's connect alike.
sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void MakeListenerExclusive(std::intptr_t native_socket) {
  // SO_REUSEADDR lets a restarted service bind over connections in TIME_WAIT; leaving out
  // SO_REUSEPORT keeps a second listener from sharing the port.
  int yes = 1;
  (void)::setsockopt(Fd(native_socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Status CloseNativeSocket(std::intptr_t native_socket, const std::string& what) {
  // Never retried, not even after EINTR: Linux has released the descriptor by then, and its number
  // may already belong to another thread's file.
  if (::close(Fd(native_socket)) != 0) return SocketError(what.empty() ? "close" : what, errno);
  return Ok();
}

// Returns as soon as some bytes are there, possibly fewer than capacity. 0 means the peer has
// finished sending, provided that capacity is not 0.
Result<size_t> StreamSocket::ReadSome(char* buffer, size_t capacity, Deadline deadline) {
  for (;;) {
    auto ready = WaitFor(Fd(native_.get()), POLLIN, deadline);
    if (!ready) return ready.error();
    if (!*ready) return Error("no request within the time allowed", ErrorCode::kTimeout);
    const ssize_t got = ::recv(Fd(native_.get()), buffer, capacity, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    // Readiness can be gone by the time of the recv; these causes go back to waiting under the
    // same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return SocketError("recv", errno);
  }
}

// One deadline covers the whole text, not each piece. After an error or timeout the peer may
// already hold the first part. Empty text succeeds without a wait.
Status StreamSocket::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    auto ready = WaitFor(Fd(native_.get()), POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return Error("the peer took no answer within the time allowed", ErrorCode::kTimeout);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    const ssize_t sent = ::send(Fd(native_.get()), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      // send may take only a part: of 10 bytes with 4 accepted, the next round offers the other 6.
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SocketError("send", errno);
    }
  }
  return Ok();
}

// Closes the sending half only: the peer reads an end of stream, and its own bytes can still be
// read here.
void StreamSocket::ShutdownSending() {
  if (native_.valid()) (void)::shutdown(Fd(native_.get()), SHUT_WR);
}

Result<LoopbackListener> LoopbackListener::Bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SocketError("socket", errno);
  LoopbackListener listener(fd, 0);
  MakeListenerExclusive(fd);
  sockaddr_in address = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SocketError("bind", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return SocketError("listen", errno);
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return SocketError("getsockname", errno);
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

// An empty result means that nobody connected in time or that the connection slipped away, and the
// caller may simply call again; an error means that the listener itself failed.
Result<std::optional<StreamSocket>> LoopbackListener::Accept(std::chrono::milliseconds wait) {
  auto ready = WaitFor(Fd(native_.get()), POLLIN, std::chrono::steady_clock::now() + wait);
  if (!ready) return ready.error();
  if (!*ready) return std::optional<StreamSocket>();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd =
      ::accept4(Fd(native_.get()), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Gone before we took it, or out of descriptors for a moment: nothing to hand over this time.
    const int cause = errno;
    if (cause == EMFILE || cause == ENFILE) {
      // The connection stays queued: waiting a moment keeps this from spinning on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::optional<StreamSocket>();
    }
    if (cause == EAGAIN || cause == EWOULDBLOCK || cause == ECONNABORTED || cause == EINTR) {
      return std::optional<StreamSocket>();
    }
    return SocketError("accept", cause);
  }
  return std::optional<StreamSocket>(StreamSocket(fd, PeerText(peer)));
}

Status CheckLoopbackListenerOwner(int port) {
  // The kernel's table of IPv4 sockets names each one's owner: "sl local rem st tx:rx tr:when retr
  // uid ...", the local address as hex "0100007F:PORT" and the state 0A for a listener.
  std::ifstream table("/proc/net/tcp");
  if (!table) return SocketError("open /proc/net/tcp", errno);
  char wanted[32] = {};
  (void)std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::optional<uint64_t> owner;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != wanted || state != "0A") continue;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (error == std::errc() && end == uid.data() + uid.size()) owner = value;
  }
  if (!owner) return Error("nothing listens on 127.0.0.1:" + std::to_string(port), ErrorCode::kNotFound);
  if (*owner == 0 || *owner == static_cast<uint64_t>(::geteuid())) return Ok();
  return Error("the program listening on 127.0.0.1:" + std::to_string(port) + " runs as user " +
                   std::to_string(*owner) + ", not as root: it is not the connector's service",
               ErrorCode::kRefused);
}

Status KnockOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError("socket", errno);
  const SocketHandle owned(fd);
  sockaddr_in address = LoopbackAddress(port);
  // A loopback connect to a listening socket completes from its backlog at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SocketError("connect", errno);
  }
  return Ok();
}

}  // namespace brenvault::platform
