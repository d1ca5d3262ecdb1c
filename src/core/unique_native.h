// Ownership of one open object of the system, written once for every kind: a kind names its value
// type, the value that means none, which values are open and how one is closed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/result.h"

namespace brenvault {

template <typename Kind>
class UniqueNative {
 public:
  using Value = typename Kind::Value;
  static constexpr Value kNone = Kind::kNone;

  UniqueNative() = default;
  explicit UniqueNative(Value value) : value_(value) {}
  UniqueNative(UniqueNative&& other) noexcept : value_(std::exchange(other.value_, kNone)) {}
  UniqueNative& operator=(UniqueNative&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.value_, kNone));
    return *this;
  }
  UniqueNative(const UniqueNative&) = delete;
  UniqueNative& operator=(const UniqueNative&) = delete;
  ~UniqueNative() { Reset(); }

  [[nodiscard]] bool valid() const { return Kind::IsOpen(value_); }
  [[nodiscard]] Value get() const { return value_; }
  // Closes now and tells whether the system took it (a write may only fail at close).
  [[nodiscard]] Status Close(const std::string& what) {
    const Value value = std::exchange(value_, kNone);
    if (!Kind::IsOpen(value)) return Ok();
    return Kind::Close(value, what);
  }
  // Closes what it holds, ignoring a failure, and takes `value`.
  void Reset(Value value = kNone) {
    static_cast<void>(Close(""));
    value_ = value;
  }
  // Gives up ownership without closing.
  [[nodiscard]] Value Release() { return std::exchange(value_, kNone); }

 private:
  Value value_ = kNone;
};

// The kind of the system's numbered objects (descriptors, handles and sockets passed as integers):
// -1 means none, and `kClose` closes one.
template <Status (*kClose)(std::intptr_t value, const std::string& what)>
struct NumberedKind {
  using Value = std::intptr_t;
  static constexpr Value kNone = -1;
  static bool IsOpen(Value value) { return value != kNone; }
  static Status Close(Value value, const std::string& what) { return kClose(value, what); }
};

}  // namespace brenvault
