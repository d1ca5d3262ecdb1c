#include "core/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brenvault {

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Reset();
    control_ = std::move(other.control_);
  }
  return *this;
}

void Timer::Reset() {
  if (!control_) return;
  control_->RequestStop();
  control_->Join();
  control_.reset();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A plain mutex, condition and flag rather than a stop token: with GCC 12's library on Windows, a
// stop request racing with the end of a wait can hang in the stop token's own semaphore.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

class ThreadTimer final : public Timer::Control {
 public:
  ThreadTimer(Scheduler::Duration first, Scheduler::Duration period, Scheduler::Task task)
      : signal_(std::make_shared<StopSignal>()),
        thread_([signal = signal_, first, period, task = std::move(task)] {
          Loop(*signal, first, period, task);
        }) {}

  void RequestStop() override {
    const std::lock_guard lock(signal_->mutex);
    signal_->stop = true;
    signal_->wake.notify_all();
  }

  void Join() override {
    if (!thread_.joinable()) return;
    // A task that stops its own timer cannot wait for itself; its thread ends once the run returns
    // (the thread shares the signal, so it outlives this object).
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    thread_.join();
  }

 private:
  // False once stop was requested, before or during the wait.
  static bool WaitUntil(StopSignal& signal, SteadyClock::time_point when) {
    std::unique_lock lock(signal.mutex);
    return !signal.wake.wait_until(lock, when, [&signal] { return signal.stop; });
  }

  static void Loop(StopSignal& signal, Scheduler::Duration first, Scheduler::Duration period,
                   const Scheduler::Task& task) {
    auto due = SteadyClock::now() + first;
    while (WaitUntil(signal, due)) {
      task();
      if (period <= Scheduler::Duration::zero()) return;
      due = std::max(due + period, SteadyClock::now());
    }
  }

  std::shared_ptr<StopSignal> signal_;
  std::thread thread_;
};

}  // namespace

Timer ThreadScheduler::Every(Duration first, Duration period, Task task) {
  // A period of nothing would spin.
  return Timer(std::make_unique<ThreadTimer>(first, std::max(period, Duration(1)), std::move(task)));
}

Timer ThreadScheduler::After(Duration delay, Task task) {
  return Timer(std::make_unique<ThreadTimer>(delay, Duration::zero(), std::move(task)));
}

SystemTime ThreadScheduler::Now() const { return std::chrono::system_clock::now(); }

Clock ThreadScheduler::AsClock() const { return SystemClock(); }

std::chrono::steady_clock::time_point ThreadScheduler::Ticks() const {
  return std::chrono::steady_clock::now();
}

void ThreadScheduler::SleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

std::shared_ptr<Scheduler> SystemScheduler() {
  static const auto scheduler = std::make_shared<ThreadScheduler>();
  return scheduler;
}

namespace {

template <typename Shared>
class ManualTimer final : public Timer::Control {
 public:
  ManualTimer(std::weak_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
  void RequestStop() override {
    if (auto shared = shared_.lock()) {
      const std::lock_guard lock(shared->mutex);
      shared->entries.erase(id_);
    }
  }
  void Join() override {}  // runs happen on the thread that advances time

 private:
  std::weak_ptr<Shared> shared_;
  std::uint64_t id_;
};

}  // namespace

ManualScheduler::ManualScheduler(SystemTime start) : shared_(std::make_shared<Shared>()) {
  shared_->start = start;
}

SystemTime ManualScheduler::Now() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->start + shared_->now;
}

Clock ManualScheduler::AsClock() const {
  return [shared = shared_] {
    const std::lock_guard lock(shared->mutex);
    return shared->start + shared->now;
  };
}

Timer ManualScheduler::Add(Duration first, Duration period, Task task) {
  const std::lock_guard lock(shared_->mutex);
  const std::uint64_t id = shared_->next_id++;
  shared_->entries.emplace(id, Entry{shared_->now + first, period, std::make_shared<Task>(std::move(task))});
  return Timer(std::make_unique<ManualTimer<Shared>>(shared_, id));
}

Timer ManualScheduler::Every(Duration first, Duration period, Task task) {
  return Add(first, std::max(period, Duration(1)), std::move(task));
}

Timer ManualScheduler::After(Duration delay, Task task) {
  return Add(delay, Duration::zero(), std::move(task));
}

void ManualScheduler::AdvanceBy(Duration step) {
  std::unique_lock lock(shared_->mutex);
  const Duration end = shared_->now + step;
  for (;;) {
    // The earliest due run that is not running already, the first added among equals.
    auto next = shared_->entries.end();
    for (auto it = shared_->entries.begin(); it != shared_->entries.end(); ++it) {
      if (!it->second.running && it->second.due <= end &&
          (next == shared_->entries.end() || it->second.due < next->second.due)) {
        next = it;
      }
    }
    if (next == shared_->entries.end()) break;
    const std::uint64_t id = next->first;
    shared_->now = std::max(shared_->now, next->second.due);
    const std::shared_ptr<Task> task = next->second.task;
    if (next->second.period == Duration::zero()) {
      shared_->entries.erase(next);
    } else {
      next->second.running = true;
    }
    lock.unlock();
    (*task)();  // may add or stop timers, or sleep
    lock.lock();
    // As on a thread: the runs that fell due during a long run collapse into one, served at once.
    if (auto ran = shared_->entries.find(id); ran != shared_->entries.end()) {
      ran->second.running = false;
      ran->second.due = std::max(ran->second.due + ran->second.period, shared_->now);
    }
  }
  // A task that slept may have moved time past the end already.
  shared_->now = std::max(shared_->now, end);
}

void ManualScheduler::SetTimeOfDay(SystemTime instant) {
  const std::lock_guard lock(shared_->mutex);
  shared_->start = instant - shared_->now;
}

Scheduler::Duration ManualScheduler::Elapsed() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->now;
}

std::size_t ManualScheduler::Pending() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

}  // namespace brenvault
