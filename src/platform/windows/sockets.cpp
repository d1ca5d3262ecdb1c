// Loopback TCP on Winsock, waits through WSAPoll.
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/windows/win32.h"

namespace brenvault::platform {

using windows::UniqueHandle;
namespace {

SOCKET Handle(std::intptr_t native) { return static_cast<SOCKET>(native); }

// Reads the calling thread's last Winsock error, so it has to run right after the failed call,
// before another socket call can replace the code.
Error SocketError(const std::string& what) {
  return Error(what + ": Winsock error " + std::to_string(::WSAGetLastError()));
}

// Winsock must be started once per process before any socket call.
bool StartWinsock() {
  // The first caller runs the startup and concurrent callers wait for it, as for any
  // function-local static. The outcome is kept for the life of the process, so a failed start is
  // not tried again.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int MillisecondsLeft(Deadline deadline) {
  // Rounded up: a wait rounded down returns just before the deadline, and then spins through
  // waits of zero until it passes.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, a poll that returns at once. The cap keeps the cast within int, and
  // WaitFor's loop takes up the rest: 0.4 ms left gives 1, five minutes gives 60,000.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// True when the socket has something to report, false once the deadline passes. An error or
// hang-up on the socket also counts as ready, and the caller's next recv, send or accept brings it
// out. Even with the deadline already past, one poll is made.
Result<bool> WaitFor(SOCKET socket, short events, Deadline deadline) {
  for (;;) {
    WSAPOLLFD entry{socket, events, 0};
    const int waited = ::WSAPoll(&entry, 1, MillisecondsLeft(deadline));
    if (waited > 0) return true;
    if (waited == SOCKET_ERROR) return SocketError("WSAPoll");
    // A poll that returns 0 may only have reached the 60-second cap, so the clock decides: a
    // 150-second wait takes polls of about 60, 60 and 30 seconds.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Readiness can be gone by the time the socket is used. A blocking call would then hang past the
// deadline, where a non-blocking one returns and lets the caller wait again.
void MakeNonBlocking(SOCKET socket) {
  u_long yes = 1;
  (void)::ioctlsocket(socket, FIONBIO, &yes);
}

bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

// 127.0.0.1:`port`, for the listener's bind and a knock's connect alike.
sockaddr_in LoopbackAddress(int port) {
  // Port and address go in network byte order. Port 0 is allowed for a bind and asks the system to
  // choose one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Has to come before bind, because the option governs how the address is claimed.
void MakeListenerExclusive(std::intptr_t native_socket) {
  // Windows lets another program bind a port already in use unless the listener claims it exclusively.
  BOOL yes = TRUE;
  (void)::setsockopt(Handle(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes);
}

Status CloseNativeSocket(std::intptr_t native_socket, const std::string& what) {
  if (::closesocket(Handle(native_socket)) != 0) return SocketError(what.empty() ? "closesocket" : what);
  return Ok();
}

// Returns as soon as some bytes are there, not when the buffer is full. With a non-zero capacity,
// 0 means the peer has finished sending. The deadline is a fixed point in time, so repeated waits
// do not extend it.
Result<size_t> StreamSocket::ReadSome(char* buffer, size_t capacity, Deadline deadline) {
  for (;;) {
    auto ready = WaitFor(Handle(native_.get()), POLLRDNORM, deadline);
    if (!ready) return ready.error();
    if (!*ready) return Error("no request within the time allowed", ErrorCode::kTimeout);
    // recv takes an int length, so one call asks for at most 1,048,576 bytes.
    const int got =
        ::recv(Handle(native_.get()), buffer, static_cast<int>(std::min<size_t>(capacity, 1 << 20)), 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (!WouldBlock()) return SocketError("recv");
  }
}

// Ok means the system accepted all the bytes, not that the peer read them. After an error or
// timeout, part of them may already be on their way. Empty input succeeds without a wait.
Status StreamSocket::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    auto ready = WaitFor(Handle(native_.get()), POLLWRNORM, deadline);
    if (!ready) return ready.error();
    if (!*ready) return Error("the peer took no answer within the time allowed", ErrorCode::kTimeout);
    const int sent = ::send(Handle(native_.get()), bytes.data(),
                            static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    // send may take fewer bytes than offered. The view moves past those taken and the loop waits
    // for room for the rest, so 3 MiB needs at least three rounds.
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (!WouldBlock()) {
      return SocketError("send");
    }
  }
  return Ok();
}

void StreamSocket::ShutdownSending() {
  // Closes only the sending half: the peer reads an end of stream while this side can still
  // receive.
  if (native_.valid()) (void)::shutdown(Handle(native_.get()), SD_SEND);
}

Result<LoopbackListener> LoopbackListener::Bind(int port) {
  if (!StartWinsock()) return Error("WSAStartup failed");
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return SocketError("socket");
  // The listener holds the socket from here on, which is why the early returns below make no close
  // call of their own.
  LoopbackListener listener(static_cast<std::intptr_t>(socket), 0);
  MakeListenerExclusive(static_cast<std::intptr_t>(socket));
  MakeNonBlocking(socket);
  sockaddr_in address = LoopbackAddress(port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return ::WSAGetLastError() == WSAEADDRINUSE ? Error("bind: Address already in use") : SocketError("bind");
  }
  if (::listen(socket, SOMAXCONN) != 0) return SocketError("listen");
  int length = sizeof address;
  // With port 0 the system picked the number at bind, so the real one is read back from the
  // socket.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return SocketError("getsockname");
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

// An empty optional means no connection this time and the caller may simply call again; an error
// means the listener itself failed.
Result<std::optional<StreamSocket>> LoopbackListener::Accept(std::chrono::milliseconds wait) {
  auto ready = WaitFor(Handle(native_.get()), POLLRDNORM, std::chrono::steady_clock::now() + wait);
  if (!ready) return ready.error();
  if (!*ready) return std::optional<StreamSocket>();
  sockaddr_in peer{};
  int length = sizeof peer;
  const SOCKET socket = ::accept(Handle(native_.get()), reinterpret_cast<sockaddr*>(&peer), &length);
  if (socket == INVALID_SOCKET) {
    // The client can give up between the poll and the accept. That concerns one connection, not
    // the listener.
    if (WouldBlock() || ::WSAGetLastError() == WSAECONNRESET) return std::optional<StreamSocket>();
    // When sockets or buffers run out, the connection stays queued and the next poll reports ready
    // at once. The pause keeps the caller's loop from spinning until some are released.
    if (::WSAGetLastError() == WSAEMFILE || ::WSAGetLastError() == WSAENOBUFS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::optional<StreamSocket>();
    }
    return SocketError("accept");
  }
  MakeNonBlocking(socket);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::optional<StreamSocket>(StreamSocket(
      static_cast<std::intptr_t>(socket), std::string(text) + ":" + std::to_string(ntohs(peer.sin_port))));
}

namespace {

// The TOKEN_USER of a process's token, empty when it cannot be read.
std::vector<unsigned char> TokenUserOf(HANDLE process) {
  // The first GetTokenInformation call only learns the size. The SID lies in the same buffer as
  // the TOKEN_USER that points to it, so the vector may be moved but a copy would still point into
  // the old one.
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token_handle)) return {};
  const UniqueHandle token(token_handle);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
  return user;
}

// The result points into `user` and is valid only as long as that buffer lives. `user` must not be
// empty.
PSID SidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// The owning account of a process: whether it is LocalSystem or this process's own.
Result<bool> ProcessIsTrusted(DWORD pid) {
  // An error means the account could not be determined, false that it was read and did not match.
  // If this process's own account cannot be read, the answer is false as well.
  if (pid == ::GetCurrentProcessId()) return true;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return Error("cannot look at the listening process " + std::to_string(pid));
  std::vector<unsigned char> theirs = TokenUserOf(process.get());
  if (theirs.empty()) return Error("cannot read the listening process's account");
  if (::IsWellKnownSid(SidOf(theirs), WinLocalSystemSid)) return true;
  std::vector<unsigned char> mine = TokenUserOf(::GetCurrentProcess());
  return !mine.empty() && ::EqualSid(SidOf(theirs), SidOf(mine)) != FALSE;
}

}  // namespace

Status CheckLoopbackListenerOwner(int port) {
  ULONG size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  // The table can grow between the two calls. The spare 1024 bytes leave room for about 42 more
  // rows of 24 bytes; beyond that the second call fails and the check returns an error.
  std::vector<unsigned char> buffer(size + 1024);
  size = static_cast<ULONG>(buffer.size());
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      NO_ERROR) {
    return Error("cannot read the system's table of listening sockets");
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || row.dwLocalAddr != htonl(INADDR_LOOPBACK))
      continue;
    // Windows names a listener's process; a system that cannot (Wine answers 0, the idle process,
    // which owns no socket) leaves the answer's proof as the only guard.
    if (row.dwOwningPid == 0) return Ok();
    auto trusted = ProcessIsTrusted(row.dwOwningPid);
    // The first matching row decides. A process that cannot be examined gives an error, not a
    // pass.
    if (!trusted) return trusted.error();
    if (*trusted) return Ok();
    return Error("the program listening on 127.0.0.1:" + std::to_string(port) + " (process " +
                     std::to_string(row.dwOwningPid) +
                     ") runs as another account, not as LocalSystem: it is "
                     "not the connector's service",
                 ErrorCode::kRefused);
  }
  return Error("nothing listens on 127.0.0.1:" + std::to_string(port), ErrorCode::kNotFound);
}

// Ok means something accepted the connection; no bytes are sent, and the socket closes on return.
// The socket stays blocking, so connect gives its final result directly.
Status KnockOnLoopback(int port) {
  if (!StartWinsock()) return Error("WSAStartup failed");
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return SocketError("socket");
  const SocketHandle owned(static_cast<std::intptr_t>(socket));
  sockaddr_in address = LoopbackAddress(port);
  // A loopback connect to a listening socket completes from its backlog at once.
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error is built before `owned` closes the socket, so the close cannot replace the code.
    return SocketError("connect");
  }
  return Ok();
}

}  // namespace brenvault::platform
