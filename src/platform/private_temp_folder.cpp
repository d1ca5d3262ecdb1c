// A private temporary folder's ownership, the same on every system: the backends make the folder.
#include "platform/files.h"

namespace brenvault::platform {

PrivateTempFolder& PrivateTempFolder::operator=(PrivateTempFolder&& other) noexcept {
  if (this != &other) {
    PrivateTempFolder old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateTempFolder::~PrivateTempFolder() {
  // Nothing to tell anyone from a destructor: what is left lies in the system's temporary folder.
  if (!path_.empty()) static_cast<void>(RemoveTree(path_));
}

}  // namespace brenvault::platform
