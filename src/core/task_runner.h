// Background work on a few threads of its own: the page's calls, the tray's clicks and the control
// channel's long requests all run through one of these, so nothing that waits on a slow peer holds
// the thread that asked for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvault {

class TaskRunner {
 public:
  // `threads` tasks run at once, in the order they were posted; one thread runs them one by one.
  explicit TaskRunner(std::size_t threads);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Waits for the tasks already running; tasks still queued are dropped.
  ~TaskRunner();

  void Post(std::function<void()> task);
  // Drops the queued tasks and takes no more: true once the running ones have ended, false when one
  // is still running after `wait` (a task waiting on an unanswered peer; the caller may leave it).
  // A task that finishes its own runner is not waited for.
  bool Finish(std::chrono::milliseconds wait = std::chrono::milliseconds::max());

 private:
  // Shared with the threads, so a thread that outlives the runner (one that ended it from a task)
  // still has what it touches on its way out.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::size_t running = 0;
  };
  static void Work(const std::shared_ptr<State>& state);
  [[nodiscard]] bool OnOwnThread() const;

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace brenvault
