// Runs the page's calls off the window's thread, several at once, so a slow cloud or a service that
// does not answer never freezes the window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvault::app {

class CallRunner {
 public:
  explicit CallRunner(std::size_t threads);
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;
  // Waits for the calls already running; calls still queued are dropped.
  ~CallRunner();

  void Post(std::function<void()> call);
  // Drops the queued calls and takes no more: true once the running ones have ended, false when one
  // is still running after `wait` (a call waiting on an unanswered cloud; the caller may leave it).
  bool Finish(std::chrono::milliseconds wait);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace brenvault::app
