#include <thread>

#include "platform/files.h"

namespace brenvault::platform {

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = TryAcquire(path);
    if (lock || !lock.error().Is(ErrorCode::kBusy) || std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    // Holders keep it for one read and one write of a small file.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brenvault::platform
