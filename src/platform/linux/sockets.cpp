#include "platform/sockets.h"

#include <sys/socket.h>

namespace brenvault::platform {

void MakeListenerExclusive(std::intptr_t native_socket) {
  // SO_REUSEADDR lets a restarted service bind over connections in TIME_WAIT; leaving out
  // SO_REUSEPORT keeps a second listener from sharing the port.
  int yes = 1;
  (void)::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace brenvault::platform
