/*
 * Checks which dated log files a cleanup deletes and which it must leave alone. Files are created
 * in a temporary folder, the cleanup runs with the present fixed at noon UTC on 14 December 2026,
 * and the folder is inspected afterwards; the day arithmetic is also tested directly through
 * IsExpiredLog. The zone is set in each test so that the local date does not depend on the
 * machine.
 */
#include "logging/retention.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace brenvault {
namespace {

using namespace std::chrono;

const SystemTime kDec14Noon = SystemTime(sys_days(2026y / 12 / 14).time_since_epoch() + hours(12));

TEST(RetentionTest, DefaultPoliciesKeepTheDocumentedDays) {
  testing::ScopedTimeZone zone("IST-5:30");
  testing::TempDir dir;
  for (int day = 1; day <= 14; ++day) {
    const std::string date = "2026-12-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    for (const char* stream : {"service", "app", "updater", "ipc-polling"}) {
      testing::WriteFile(dir.File(std::string(stream) + "-" + date + ".log"), "x");
    }
  }
  // Today counts as a kept day. On the 14th, service and app keep three days (12 to 14), updater
  // seven (8 to 14) and ipc-polling just the 14th, so each pair below checks both sides of a
  // cutoff.
  ASSERT_TRUE(CleanupLogsIn(dir.path(), DefaultRetentionPolicies(), kDec14Noon).ok());

  const auto exists = [&](const std::string& name) { return std::filesystem::exists(dir.File(name)); };
  EXPECT_FALSE(exists("service-2026-12-11.log"));
  EXPECT_TRUE(exists("service-2026-12-12.log"));
  EXPECT_FALSE(exists("app-2026-12-11.log"));
  EXPECT_TRUE(exists("app-2026-12-12.log"));
  EXPECT_FALSE(exists("ipc-polling-2026-12-13.log"));
  EXPECT_TRUE(exists("ipc-polling-2026-12-14.log"));
  EXPECT_FALSE(exists("updater-2026-12-07.log"));
  EXPECT_TRUE(exists("updater-2026-12-08.log"));
}

TEST(RetentionTest, DaysKeptRoundUpAndNeverFallBelowOne) {
  testing::ScopedTimeZone zone("UTC0");
  struct Case {
    const char* name;
    nanoseconds retention;
    bool expired;
  };
  // Hours are rounded up to whole days, with one day as the minimum. 36 h gives two days, so the
  // 13th stays and the 12th goes; 24 h gives one day and 25 h two, which flips the result for the
  // 13th. Zero and negative values still keep today's file, and a date in the future is not
  // expired.
  const Case cases[] = {
      {"service-2026-12-13.log", hours(36), false}, {"service-2026-12-12.log", hours(36), true},
      {"service-2026-12-14.log", hours(0), false},  {"service-2026-12-13.log", hours(0), true},
      {"service-2026-12-13.log", -hours(5), true},  {"service-2026-12-13.log", hours(24), true},
      {"service-2026-12-13.log", hours(25), false}, {"service-2027-01-01.log", hours(24), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExpiredLog(c.name, "service", c.retention, kDec14Noon), c.expired)
        << c.name << " " << duration_cast<hours>(c.retention).count() << "h";
  }
}

TEST(RetentionTest, OnlyDatedLogsOfListedStreamsAreEverDeleted) {
  testing::ScopedTimeZone zone("UTC0");
  testing::TempDir dir;
  // Each name breaks one condition: no date, an impossible month, no date part, another kind of
  // file, an unlisted stream, an upper-case extension or an extra suffix.
  for (const char* name : {"service-old.log", "service-2026-13-01.log", "service.log", "notes.txt",
                           "other-2020-01-01.log", "service-2020-01-01.LOG", "service-2020-01-01.log.bak"}) {
    testing::WriteFile(dir.File(name), "x");
  }
  // The name would be expired for the app stream, but this is a folder, and cleanup removes files
  // only.
  std::filesystem::create_directory(dir.File("app-2026-01-01.log"));
  ASSERT_TRUE(CleanupLogsIn(dir.path(), DefaultRetentionPolicies(), kDec14Noon).ok());
  // Seven files and one folder make eight entries, so nothing was removed.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      8);
}

TEST(RetentionTest, AnEmptyStreamRuleMatchesNothingAndAMissingFolderIsCreated) {
  testing::ScopedTimeZone zone("UTC0");
  testing::TempDir dir;
  // An empty stream name followed by the dash and date would give exactly this file name, so the
  // rule must be ignored rather than matched.
  testing::WriteFile(dir.File("-2020-01-01.log"), "x");
  ASSERT_TRUE(CleanupLogsIn(dir.path(), {{"", hours(1)}}, kDec14Noon).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.File("-2020-01-01.log")));
  EXPECT_TRUE(CleanupLogsIn(dir.File("new/logs"), DefaultRetentionPolicies(), kDec14Noon).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("new/logs")));
}

}  // namespace
}  // namespace brenvault
