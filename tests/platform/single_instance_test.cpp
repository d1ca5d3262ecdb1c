#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  // A runtime folder of the test's own (Linux); Windows ignores it.
  void SetUp() override { testing::SetEnv("XDG_RUNTIME_DIR", runtime_.path()); }
  void TearDown() override { testing::UnsetEnv("XDG_RUNTIME_DIR"); }

  testing::TempDir runtime_;
  // Named after the folder, so parallel runs never share a guard.
  const std::string name_ =
      "BrenvaultConnectorAppInstance-" + runtime_.path().substr(runtime_.path().find_last_of("/\\") + 1);
};

TEST_F(SingleInstanceTest, TheSecondStartFindsTheFirstAndTheGuardEndsWithItsHolder) {
  auto first = SingleInstanceGuard::Acquire(name_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_FALSE(first->already_running());

  auto second = SingleInstanceGuard::Acquire(name_);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_TRUE(second->already_running());

  *first = SingleInstanceGuard();  // the first instance ends
  auto third = SingleInstanceGuard::Acquire(name_);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_FALSE(third->already_running());
}

}  // namespace
}  // namespace brenvault::platform
