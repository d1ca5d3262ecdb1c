// The child-process helpers of the tools, under the tests' namespace.
#pragma once

#include "child_process.h"

namespace brenvault::testing {
using tools::BackgroundProcess;
using tools::PortFromListeningLine;
using tools::ProcessResult;
using tools::RunProcess;
}  // namespace brenvault::testing
