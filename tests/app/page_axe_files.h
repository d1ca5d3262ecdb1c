// The accessibility checker (axe-core), compiled into the page test program.
#pragma once

#include <span>

#include "platform/embedded_file.h"

namespace brenvault::app {

std::span<const platform::EmbeddedFile> AccessibilityCheckerFiles();

}  // namespace brenvault::app
