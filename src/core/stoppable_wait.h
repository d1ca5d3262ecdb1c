// Waiting for a tick or a stop request, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace brenvault {

// Sleeps for `duration`; returns false at once when stop is requested (before or during the wait).
template <typename Rep, typename Period>
bool WaitUnlessStopped(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace brenvault
