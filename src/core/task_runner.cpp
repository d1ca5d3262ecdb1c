#include "core/task_runner.h"

#include <algorithm>
#include <utility>

namespace brenvault {

TaskRunner::TaskRunner(std::size_t threads) : state_(std::make_shared<State>()) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([state = state_] { Work(state); });
}

TaskRunner::~TaskRunner() {
  (void)Finish();
  for (std::thread& thread : threads_) {
    // A task that ends its own runner cannot wait for itself; its thread ends once the task returns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool TaskRunner::OnOwnThread() const {
  return std::any_of(threads_.begin(), threads_.end(),
                     [](const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); });
}

bool TaskRunner::Finish(std::chrono::milliseconds wait) {
  const std::size_t own = OnOwnThread() ? 1 : 0;
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.stopping = true;
  state.queue.clear();
  state.wake.notify_all();
  const auto ended = [&state, own] { return state.running <= own; };
  if (wait == std::chrono::milliseconds::max()) {
    state.idle.wait(lock, ended);
    return true;
  }
  return state.idle.wait_for(lock, wait, ended);
}

void TaskRunner::Post(std::function<void()> task) {
  // Woken under the lock: once it is released, the task may run and even end this runner.
  const std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  state_->wake.notify_one();
}

void TaskRunner::Work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&state] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) return;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the runner may be waited for as idle
    lock.lock();
    --state->running;
    state->idle.notify_all();
  }
}

}  // namespace brenvault
