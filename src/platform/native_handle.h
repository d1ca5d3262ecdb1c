// Ownership of one open object of the system (a descriptor on Linux, a HANDLE on Windows), written once
// for every owner above the backends; a backend supplies only how to close one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/result.h"

namespace brenvault::platform {

// Closes `value` (each backend defines it); the error names `what`.
[[nodiscard]] Status CloseNativeHandle(std::intptr_t value, const std::string& what);

class NativeHandle {
 public:
  static constexpr std::intptr_t kNone = -1;

  NativeHandle() = default;
  explicit NativeHandle(std::intptr_t value) : value_(value) {}
  NativeHandle(NativeHandle&& other) noexcept : value_(std::exchange(other.value_, kNone)) {}
  NativeHandle& operator=(NativeHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      value_ = std::exchange(other.value_, kNone);
    }
    return *this;
  }
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  ~NativeHandle() { Reset(); }

  [[nodiscard]] bool valid() const { return value_ != kNone; }
  [[nodiscard]] std::intptr_t get() const { return value_; }
  // Closes now and tells whether the system took it (a write may only fail at close).
  [[nodiscard]] Status Close(const std::string& what) {
    if (!valid()) return Ok();
    return CloseNativeHandle(std::exchange(value_, kNone), what);
  }
  void Reset() { static_cast<void>(Close("")); }
  // Gives up ownership without closing.
  [[nodiscard]] std::intptr_t Release() { return std::exchange(value_, kNone); }

 private:
  std::intptr_t value_ = kNone;
};

}  // namespace brenvault::platform
