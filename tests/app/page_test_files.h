// The page tests' fake bridge, compiled into the test program.
#pragma once

#include <span>

#include "platform/embedded_file.h"

namespace brenvault::app {

std::span<const platform::EmbeddedFile> PageTestFiles();

}  // namespace brenvault::app
