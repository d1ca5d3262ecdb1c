/*
 * Move assignment releases the guard held so far before taking the other's, and self-assignment
 * changes nothing; destruction releases too.
 */
#include "platform/single_instance.h"

#include <utility>

namespace brenvault::platform {

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    Release();
    native_ = std::exchange(other.native_, kNone);
    already_running_ = other.already_running_;
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() { Release(); }

}  // namespace brenvault::platform
