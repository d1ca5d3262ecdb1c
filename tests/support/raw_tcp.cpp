#include "support/raw_tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>

namespace brenvault::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void CloseSocket(Socket socket) { closesocket(socket); }
Socket NewSocket() {
  // The static runs WSAStartup once, on the first call, and keeps its result: if it failed, each
  // later call answers kNoSocket too.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : kNoSocket;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer that closed early must not end the test program
void CloseSocket(Socket socket) { close(socket); }
Socket NewSocket() { return socket(AF_INET, SOCK_STREAM, 0); }
#endif

sockaddr_in LoopbackAddress(const char* address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

Socket Connect(int port, const char* from) {
  const Socket socket = NewSocket();
  if (socket == kNoSocket) return kNoSocket;
  // Port 0 lets the system pick the local port, so only the source address is fixed.
  const sockaddr_in local = LoopbackAddress(from, 0);
  const sockaddr_in remote = LoopbackAddress("127.0.0.1", port);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    CloseSocket(socket);
    return kNoSocket;
  }
  return socket;
}

bool SendAll(Socket socket, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // The cap keeps the length within an int: 2,500,000 bytes go as 1,048,576, 1,048,576 and
    // 402,848 if each send takes its whole chunk. A shorter send just moves `sent` less.
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
    const auto wrote = send(socket, bytes.data() + sent, chunk, kSendFlags);
    if (wrote <= 0) return false;
    sent += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

std::string RawExchange(int port, const std::string& request, const char* from) {
  const Socket socket = Connect(port, from);
  if (socket == kNoSocket) return "";
  std::string reply;
  // A server may answer and close before it has read everything (a refused body): its answer is
  // still read.
  (void)SendAll(socket, request);
  {
    char buffer[4096];
    // Ends at 0, when the peer closed, or below 0 on an error; what had arrived by then is still
    // returned.
    for (int got; (got = static_cast<int>(recv(socket, buffer, sizeof buffer, 0))) > 0;)
      reply.append(buffer, static_cast<size_t>(got));
  }
  CloseSocket(socket);
  return reply;
}

IdleConnections::~IdleConnections() {
  for (const long long socket : sockets_) CloseSocket(static_cast<Socket>(socket));
}

bool IdleConnections::Open(int port) {
  const Socket socket = Connect(port, "127.0.0.1");
  if (socket == kNoSocket) return false;
  // Stored as long long so the header needs no platform socket type.
  sockets_.push_back(static_cast<long long>(socket));
  return true;
}

}  // namespace brenvault::testing
