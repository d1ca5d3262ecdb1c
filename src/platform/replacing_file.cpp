// A replacing file's ownership, the same on every system: the backends make, write and commit it.
#include "platform/files.h"

namespace brenvault::platform {

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      access_(other.access_) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    temp_path_ = std::exchange(other.temp_path_, {});
    access_ = other.access_;
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { Discard(); }

// Nothing to tell anyone from a destructor: a temporary that cannot be removed only takes room.
void ReplacingFile::Discard() {
  file_ = NativeHandle();
  if (!temp_path_.empty()) static_cast<void>(RemoveFile(temp_path_));
  temp_path_.clear();
}

}  // namespace brenvault::platform
