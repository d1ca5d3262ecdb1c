#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvault {
namespace {

using namespace std::chrono_literals;

TEST(ManualSchedulerTest, RunsEachTimerAtItsDueTimesInOrder) {
  ManualScheduler time;
  std::vector<std::string> runs;
  const auto record = [&](const char* name) {
    return [&, name] { runs.push_back(std::string(name) + "@" + std::to_string(time.Elapsed().count())); };
  };
  Timer ticker = time.Every(10ms, 30ms, record("ticker"));
  Timer at_once = time.Every(0ms, 25ms, record("at-once"));
  Timer once = time.After(20ms, record("once"));

  time.AdvanceBy(0ms);
  time.AdvanceBy(69ms);
  EXPECT_EQ(runs, (std::vector<std::string>{"at-once@0", "ticker@10", "once@20", "at-once@25", "ticker@40",
                                            "at-once@50"}));
  EXPECT_EQ(time.Elapsed(), 69ms);
  EXPECT_EQ(time.Pending(), 2u);  // the one-off is done
}

TEST(ManualSchedulerTest, AStoppedOrDestroyedTimerNeverRunsAgain) {
  ManualScheduler time;
  int kept = 0;
  int stopped = 0;
  int destroyed = 0;
  Timer keep = time.Every(1ms, 1ms, [&] { ++kept; });
  Timer stop = time.Every(1ms, 1ms, [&] { ++stopped; });
  {
    Timer gone = time.Every(1ms, 1ms, [&] { ++destroyed; });
  }
  time.AdvanceBy(2ms);
  stop.Stop();
  time.AdvanceBy(3ms);
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(destroyed, 0);
}

TEST(ManualSchedulerTest, ATaskMayStopItsOwnTimerAndStartAnother) {
  ManualScheduler time;
  Timer self;
  Timer follow_up;
  int runs = 0;
  int follow_ups = 0;
  self = time.Every(5ms, 5ms, [&] {
    ++runs;
    self.Stop();
    follow_up = time.After(1ms, [&] { ++follow_ups; });  // due inside this same advance
  });
  time.AdvanceBy(20ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(follow_ups, 1);
  EXPECT_EQ(time.Pending(), 0u);
}

// A run that lasts several periods is followed by one run at once, not one per period it missed, and
// the period then holds again; what falls due while it runs is not held up, and the time of day moves
// with it all.
TEST(ManualSchedulerTest, ATickerWhoseRunOutlastsSeveralPeriodsRunsOnceAfterwardsAndKeepsItsPeriod) {
  ManualScheduler time;
  std::vector<std::string> runs;
  const auto record = [&](const char* name) {
    runs.push_back(name + std::to_string(time.Elapsed().count()));
  };
  Timer ticker = time.Every(0ms, 10ms, [&] {
    record("ticker@");
    if (runs.size() == 1) time.SleepFor(35ms);
  });
  Timer other = time.After(20ms, [&] { record("other@"); });
  time.AdvanceBy(70ms);
  EXPECT_EQ(runs, (std::vector<std::string>{"ticker@0", "other@20", "ticker@35", "ticker@45", "ticker@55",
                                            "ticker@65"}));
  EXPECT_EQ(time.Elapsed(), 70ms);
  EXPECT_EQ(time.Now(), ManualScheduler::kDefaultStart + 70ms);
  EXPECT_EQ(time.AsClock()(), time.Now());
}

// A clock set back an hour (or on) moves the time of day only: deadlines and timers keep counting.
TEST(ManualSchedulerTest, SettingTheTimeOfDayMovesNeitherTicksNorTimers) {
  ManualScheduler time;
  int runs = 0;
  Timer once = time.After(60s, [&] { ++runs; });
  time.AdvanceBy(30s);
  const auto ticks = time.Ticks();
  const Clock clock = time.AsClock();
  for (const SystemTime set_to : {time.Now() - 1h, time.Now() + 24h}) {
    time.SetTimeOfDay(set_to);
    EXPECT_EQ(time.Now(), set_to);
    EXPECT_EQ(clock(), set_to);
    EXPECT_EQ(time.Ticks(), ticks);
  }
  time.AdvanceBy(29s);
  EXPECT_EQ(runs, 0);
  time.AdvanceBy(1s);
  EXPECT_EQ(runs, 1) << "due sixty seconds after it was set, whatever the clock showed";
  EXPECT_EQ(time.Ticks() - ticks, 30s);
}

TEST(ThreadSchedulerTest, ATickerRunsAgainAndAgain) {
  ThreadScheduler scheduler;
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  Timer ticker = scheduler.Every(0ms, 1ms, [&] {
    const std::lock_guard lock(mutex);
    ++runs;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return runs >= 3; });
}

TEST(ThreadSchedulerTest, DestroyingATimerWaitsForTheRunInProgress) {
  ThreadScheduler scheduler;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  auto timer = std::make_unique<Timer>(scheduler.After(0ms, [&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  }));
  started.get_future().wait();
  timer->Stop();  // returns at once; the run goes on
  EXPECT_FALSE(finished);
  std::thread releaser([&] { release.set_value(); });
  timer.reset();
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(ThreadSchedulerTest, AStoppedTimerDoesNotRunAndATaskMayEndItsOwnTimer) {
  ThreadScheduler scheduler;
  std::atomic<int> later_runs = 0;
  {
    Timer later = scheduler.After(1h, [&] { ++later_runs; });
  }  // stopped and joined without waiting for the hour
  EXPECT_EQ(later_runs, 0);

  std::promise<void> ended;
  Timer self;
  std::mutex mutex;
  std::unique_lock lock(mutex);
  self = scheduler.Every(0ms, 1ms, [&] {
    {
      const std::lock_guard owner(mutex);
      self.Reset();  // from its own thread: no wait for itself
    }
    ended.set_value();
  });
  lock.unlock();
  ended.get_future().wait();
}

}  // namespace
}  // namespace brenvault
