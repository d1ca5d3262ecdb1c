#include "platform/sockets.h"

#include <winsock2.h>

namespace brenvault::platform {

void MakeListenerExclusive(std::intptr_t native_socket) {
  // Windows lets another program bind a port already in use unless the listener claims it exclusively.
  BOOL yes = TRUE;
  (void)::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace brenvault::platform
