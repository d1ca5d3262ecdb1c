// One running copy of the desktop app per signed-in user: the first instance holds a guard for its whole
// life, and a later start finds it held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/result.h"

namespace brenvault::platform {

class SingleInstanceGuard {
 public:
  // Creates or opens the guard called `name` in this session's namespace. already_running() tells
  // whether another instance had it; the guard then holds nothing.
  [[nodiscard]] static Result<SingleInstanceGuard> Acquire(const std::string& name);

  SingleInstanceGuard() = default;
  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
      : native_(std::exchange(other.native_, kNone)), already_running_(other.already_running_) {}
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard();

  [[nodiscard]] bool already_running() const { return already_running_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  SingleInstanceGuard(std::intptr_t native, bool already_running)
      : native_(native), already_running_(already_running) {}
  // Closes what the backend holds (each backend defines it).
  void Release();

  std::intptr_t native_ = kNone;
  bool already_running_ = false;
};

}  // namespace brenvault::platform
