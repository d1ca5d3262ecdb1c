// Tasks run beside each other off the caller's thread; closing waits for the tasks that run and drops
// the ones still waiting.
#include "core/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brenvault {
namespace {

using namespace std::chrono_literals;

TEST(TaskRunnerTest, CallsRunAtOnceUpToItsThreadsAndClosingWaitsForTheRunningOnes) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  std::atomic<int> finished = 0;
  std::atomic<int> late = 0;
  std::thread releaser;
  {
    TaskRunner runner(3);
    for (int i = 0; i < 3; ++i) {
      runner.Post([&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ++finished;
      });
    }
    runner.Post([&] { ++late; });  // waits for a free thread
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 3; }))
          << "the calls did not run at once";
    }
    releaser = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      const std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    });
  }  // closing: the three running calls end; the queued one may or may not have started
  releaser.join();
  EXPECT_EQ(finished, 3);
  EXPECT_LE(late, 1);
}

TEST(TaskRunnerTest, AClosedRunnerDropsWhatWasStillQueued) {
  std::atomic<int> ran = 0;
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  std::thread releaser;
  {
    TaskRunner runner(1);
    runner.Post([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      ++ran;
    });
    for (int i = 0; i < 10; ++i) runner.Post([&] { ++ran; });
    while (!started) std::this_thread::sleep_for(1ms);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release = true;
    });
  }
  releaser.join();
  EXPECT_EQ(ran, 1) << "queued calls ran after closing began";
}

// Quitting the app gives running calls a moment and then leaves without a call that does not end.
TEST(TaskRunnerTest, FinishGivesUpOnACallThatDoesNotEndAndTakesNoMore) {
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  std::atomic<int> later = 0;
  TaskRunner runner(2);
  runner.Post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(runner.Finish(50ms));
  runner.Post([&] { ++later; });
  release = true;
  EXPECT_TRUE(runner.Finish(10s));
  EXPECT_EQ(later, 0) << "a call posted after Finish ran";
}

// A task may finish its own runner (the tray's Quit from its own click): it is not waited for, the
// other running task is, and the runner can still be destroyed from the task's own thread.
TEST(TaskRunnerTest, ATaskThatFinishesItsOwnRunnerWaitsOnlyForTheOthers) {
  std::atomic<bool> release = false;
  std::atomic<bool> other_done = false;
  std::atomic<bool> finished = false;
  auto runner = std::make_unique<TaskRunner>(2);
  runner->Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    other_done = true;
  });
  std::atomic<bool> posted = false;
  runner->Post([&] {
    while (!posted) std::this_thread::sleep_for(1ms);  // the test's own Post has returned
    release = true;
    EXPECT_TRUE(runner->Finish());
    EXPECT_TRUE(other_done);
    runner.reset();
    finished = true;
  });
  posted = true;
  while (!finished) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace brenvault
