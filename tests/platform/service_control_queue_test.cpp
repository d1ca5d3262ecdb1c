/*
 * Pushes commands into a ServiceControlQueue and requires them back in the same order, then an
 * empty answer once a stop is requested.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/service_host.h"

namespace brenvault::platform {
namespace {

TEST(ServiceControlQueueTest, DeliversInOrderAndEndsOnStop) {
  ServiceControlQueue queue;
  queue.Push({4, {}});
  queue.Push({1, {}});
  std::stop_source stop;
  EXPECT_EQ(queue.Pop(stop.get_token())->command, 4);
  EXPECT_EQ(queue.Pop(stop.get_token())->command, 1);

  // The queue is empty by now, so only the stop can end this Pop.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(queue.Pop(stop.get_token()).has_value());
}

}  // namespace
}  // namespace brenvault::platform
