// Ownership of one open object of the system (a descriptor on Linux, a HANDLE on Windows), written once
// for every owner above the backends; a backend supplies only how to close one.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/unique_native.h"

namespace brenvault::platform {

// Closes `value` (each backend defines it); the error names `what`.
[[nodiscard]] Status CloseNativeHandle(std::intptr_t value, const std::string& what);

using NativeHandle = UniqueNative<NumberedKind<CloseNativeHandle>>;

}  // namespace brenvault::platform
