// The one source of time: "now", timers and waits. The service's loops, the sync's ticker, the update
// check and every component that decides by the time of day go through one. The programs use
// ThreadScheduler; tests hand in a ManualScheduler and move its time themselves, which moves its
// "now" too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/time_text.h"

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
  // The time of day.
  [[nodiscard]] virtual SystemTime Now() const = 0;
  // The time of day for a component that takes a Clock; it keeps this source's time alive.
  [[nodiscard]] virtual Clock AsClock() const = 0;
  // The steady time deadlines are counted on: unlike the time of day, it never jumps.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Ticks() const = 0;
  // Returns once `duration` has passed.
  virtual void SleepFor(Duration duration) = 0;
};

// Each timer on a thread of its own, on the steady clock; the system's time of day.
class ThreadScheduler final : public Scheduler {
 public:
  [[nodiscard]] Timer Every(Duration first, Duration period, Task task) override;
  [[nodiscard]] Timer After(Duration delay, Task task) override;
  [[nodiscard]] SystemTime Now() const override;
  [[nodiscard]] Clock AsClock() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point Ticks() const override;
  void SleepFor(Duration duration) override;
};

// The one the programs share.
std::shared_ptr<Scheduler> SystemScheduler();

// Time moves only when AdvanceBy is called, or SleepFor, which advances it; the runs that fall due run
// on the caller's thread, in the order of their due times. A task that sleeps lets the others that
// fall due meanwhile run, as they would on their own threads.
class ManualScheduler final : public Scheduler {
 public:
  // The time of day it starts at: 2027-01-15 10:00:00 UTC unless given.
  explicit ManualScheduler(SystemTime start = kDefaultStart);
  [[nodiscard]] Timer Every(Duration first, Duration period, Task task) override;
  [[nodiscard]] Timer After(Duration delay, Task task) override;
  [[nodiscard]] SystemTime Now() const override;
  [[nodiscard]] Clock AsClock() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point Ticks() const override {
    return std::chrono::steady_clock::time_point{} + Elapsed();
  }
  void SleepFor(Duration duration) override { AdvanceBy(duration); }

  void AdvanceBy(Duration step);
  // The system's clock set to `instant` (by a user or by time sync): the time of day jumps, either
  // way, while the steady ticks and the timers' due times stay where they were.
  void SetTimeOfDay(SystemTime instant);
  // Time moved since the start.
  [[nodiscard]] Duration Elapsed() const;
  // Timers that will run again.
  [[nodiscard]] std::size_t Pending() const;

  static constexpr SystemTime kDefaultStart{std::chrono::seconds(1800007200)};

 private:
  struct Entry {
    Duration due;
    Duration period;  // zero: once
    std::shared_ptr<Task> task;
    bool running = false;
  };
  struct Shared {
    mutable std::mutex mutex;
    SystemTime start;
    Duration now{0};
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> entries;
  };
  Timer Add(Duration first, Duration period, Task task);

  std::shared_ptr<Shared> shared_;
};

}  // namespace brenvault
