// One running copy of the desktop app per login session: the first instance holds a guard for its whole
// life, and a later start finds it held.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "platform/native_handle.h"

namespace brenvault::platform {

class SingleInstanceGuard {
 public:
  // Creates or opens the guard called `name` in this session's namespace. already_running() tells
  // whether another instance had it; the guard then holds nothing.
  [[nodiscard]] static Result<SingleInstanceGuard> Acquire(const std::string& name);

  SingleInstanceGuard() = default;

  [[nodiscard]] bool already_running() const { return already_running_; }

 private:
  SingleInstanceGuard(std::intptr_t native, bool already_running)
      : guard_(native), already_running_(already_running) {}

  NativeHandle guard_;
  bool already_running_ = false;
};

}  // namespace brenvault::platform
