// Socket options that differ between platforms.
#pragma once

#include <cstdint>

namespace brenvault::platform {

// Makes a listening socket the port's only listener: a second program that binds the same port
// fails instead of sharing its connections, while a restart may still rebind at once.
void MakeListenerExclusive(std::intptr_t native_socket);

}  // namespace brenvault::platform
