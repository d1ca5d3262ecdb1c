// Timers on a clock: the service's loops, the sync's ticker and the update check run through one. The
// programs use ThreadScheduler; tests hand in a ManualScheduler and move its time themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace brenvault {

// A task started on a scheduler. Stop ends further runs and returns at once; destroying the timer
// also waits for a run in progress, so what the task uses must outlive its timer.
class Timer {
 public:
  class Control {
   public:
    virtual ~Control() = default;
    virtual void RequestStop() = 0;
    virtual void Join() = 0;
  };

  Timer() = default;
  explicit Timer(std::unique_ptr<Control> control) : control_(std::move(control)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Reset(); }

  void Stop() {
    if (control_) control_->RequestStop();
  }
  // Stops and waits for a run in progress.
  void Reset();

 private:
  std::unique_ptr<Control> control_;
};

class Scheduler {
 public:
  using Duration = std::chrono::milliseconds;
  using Task = std::function<void()>;

  virtual ~Scheduler() = default;
  // Runs `task` after `first`, then every `period` counted from each run's due time (a ticker): the
  // runs that fall due while one is running collapse into one, served as soon as it ends.
  [[nodiscard]] virtual Timer Every(Duration first, Duration period, Task task) = 0;
  // Runs `task` once after `delay`.
  [[nodiscard]] virtual Timer After(Duration delay, Task task) = 0;
};

// Each timer on a thread of its own, on the steady clock.
class ThreadScheduler final : public Scheduler {
 public:
  [[nodiscard]] Timer Every(Duration first, Duration period, Task task) override;
  [[nodiscard]] Timer After(Duration delay, Task task) override;
};

// The one the programs share.
std::shared_ptr<Scheduler> SystemScheduler();

// Time moves only when AdvanceBy is called; the runs that fall due run on the caller's thread, in the
// order of their due times.
class ManualScheduler final : public Scheduler {
 public:
  ManualScheduler();
  [[nodiscard]] Timer Every(Duration first, Duration period, Task task) override;
  [[nodiscard]] Timer After(Duration delay, Task task) override;

  void AdvanceBy(Duration step);
  [[nodiscard]] Duration Now() const;
  // Timers that will run again.
  [[nodiscard]] std::size_t Pending() const;

 private:
  struct Entry {
    Duration due;
    Duration period;  // zero: once
    std::shared_ptr<Task> task;
  };
  struct Shared {
    mutable std::mutex mutex;
    Duration now{0};
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> entries;
  };
  Timer Add(Duration first, Duration period, Task task);

  std::shared_ptr<Shared> shared_;
};

}  // namespace brenvault
