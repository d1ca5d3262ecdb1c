// Ownership of sockets, the same on every system: the backends supply only how a socket is closed.
#include "platform/sockets.h"

namespace brenvault::platform {

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
  if (this != &other) {
    CloseNow();
    native_ = std::exchange(other.native_, kClosed);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

StreamSocket::~StreamSocket() { CloseNow(); }

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    CloseNow();
    native_ = std::exchange(other.native_, kClosed);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { CloseNow(); }

}  // namespace brenvault::platform
