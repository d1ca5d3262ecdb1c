// Bare TCP exchanges for tests that must send bytes no real client would, on every platform the
// tests run on.
#pragma once

#include <string>
#include <vector>

namespace brenvault::testing {

// Connects to 127.0.0.1:port from the local address `from`, sends `request` and answers everything
// the peer sends until it closes; empty when the connection cannot be made or the send fails.
std::string RawExchange(int port, const std::string& request, const char* from = "127.0.0.1");

// Connections that are opened and never written to, closed when this goes away.
class IdleConnections {
 public:
  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  ~IdleConnections();

  // False when the connection could not be made.
  bool Open(int port);

 private:
  std::vector<long long> sockets_;
};

}  // namespace brenvault::testing
