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

struct NativeHandleKind {
  using Value = std::intptr_t;
  static constexpr Value kNone = -1;
  static bool IsOpen(Value value) { return value != kNone; }
  static Status Close(Value value, const std::string& what) { return CloseNativeHandle(value, what); }
};

using NativeHandle = UniqueNative<NativeHandleKind>;

}  // namespace brenvault::platform
