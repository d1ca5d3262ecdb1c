/*
 * A fixed set of threads takes calls from one queue in the order they were posted. One mutex
 * guards the queue, the stop flag and the running count. Once stopping is set, it stays set and
 * Post drops new calls silently.
 */
#include "app/call_runner.h"

#include <utility>

namespace brenvault::app {

CallRunner::CallRunner(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

CallRunner::~CallRunner() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool CallRunner::Finish(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  return idle_.wait_for(lock, wait, [this] { return running_ == 0; });
}

void CallRunner::Post(std::function<void()> call) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
}

void CallRunner::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    // Runs unlocked, so other threads can post and start calls meanwhile. A call must not throw:
    // an exception leaving the thread ends the process.
    call();
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

}  // namespace brenvault::app
