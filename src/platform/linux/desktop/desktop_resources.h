// Files the desktop backend compiles into the program: the page's two bridge scripts.
#pragma once

#include <span>

#include "platform/embedded_file.h"

namespace brenvault::platform {

std::span<const EmbeddedFile> BridgeScripts();

}  // namespace brenvault::platform
