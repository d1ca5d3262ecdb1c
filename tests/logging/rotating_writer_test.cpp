/*
 * Exercises a DailyRotatingWriter that appends lines to one file per day and picks the file from
 * the clock at each write. The fixture starts one millisecond before midnight, so small clock
 * steps cross into a new date, and then reads the day files back. Rotation failures reach the test
 * through a callback that collects messages in problems_, while the write itself still succeeds.
 */
#include "logging/rotating_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/scheduler.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace brenvault {
namespace {

using namespace std::chrono;

SystemTime At(year_month_day date, hours h, minutes m = minutes(0), milliseconds ms = milliseconds(0)) {
  return SystemTime(sys_days(date).time_since_epoch() + h + m + ms);
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // Under UTC the dates in the file names match those given to clock_, whatever zone the machine
  // uses.
  testing::ScopedTimeZone zone_{"UTC0"};
  testing::TempDir dir_;
  ManualScheduler clock_{At(2026y / 12 / 14, hours(23), minutes(59), milliseconds(59999))};
  std::vector<std::string> problems_;

  std::shared_ptr<DailyRotatingWriter> Open() {
    auto writer =
        DailyRotatingWriter::Open("service", dir_.path(), clock_.AsClock(),
                                  [this](const std::string& message) { problems_.push_back(message); });
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(writer.ok());
    return writer.ok() ? *writer : nullptr;
  }
  std::string Day(const char* date) {
    return testing::ReadFileOrEmpty(dir_.File(std::string("service-") + date + ".log"));
  }
};

TEST_F(RotatingWriterTest, ARecordMadeBeforeMidnightLandsInTheNewDaysFile) {
  auto writer = Open();
  ASSERT_TRUE(writer->Write("first\n").ok());
  const std::string late_line = "made at 23:59:59.999\n";
  // Moves the clock from 23:59:59.999 to 00:00:00.001. The line goes by the time of the write, not
  // by when its text was made.
  clock_.AdvanceBy(milliseconds(2));
  ASSERT_TRUE(writer->Write(late_line).ok());
  EXPECT_EQ(Day("2026-12-14"), "first\n");
  EXPECT_EQ(Day("2026-12-15"), late_line);
}

TEST_F(RotatingWriterTest, ClockSetBackSwitchesBackAndAppends) {
  auto writer = Open();
  ASSERT_TRUE(writer->Write("a\n").ok());
  clock_.AdvanceBy(hours(1));
  ASSERT_TRUE(writer->Write("b\n").ok());
  // Returns to 23:59:59.999 on the 14th. Its file must be reopened for appending, since truncating
  // it would lose "a".
  clock_.SetTimeOfDay(clock_.Now() - hours(1));
  ASSERT_TRUE(writer->Write("c\n").ok());
  EXPECT_EQ(Day("2026-12-14"), "a\nc\n");
  EXPECT_EQ(Day("2026-12-15"), "b\n");
}

TEST_F(RotatingWriterTest, ExistingFileIsContinuedNotTruncated) {
  testing::WriteFile(dir_.File("service-2026-12-14.log"), "earlier\n");
  auto writer = Open();
  ASSERT_TRUE(writer->Write("later\n").ok());
  EXPECT_EQ(Day("2026-12-14"), "earlier\nlater\n");
}

TEST_F(RotatingWriterTest, WritesAfterCloseFail) {
  auto writer = Open();
  ASSERT_TRUE(writer->Close().ok());
  const Status written = writer->Write("x\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Text(), "log writer closed");
  // Closing twice is allowed and reports success again.
  EXPECT_TRUE(writer->Close().ok());
}

TEST_F(RotatingWriterTest, AFailedRotationIsReportedOncePerDateAndLinesGoOnToTheOldFile) {
  auto writer = Open();
  // A folder occupying the name of the day's file makes opening that file fail, which forces the
  // rotation error.
  std::filesystem::create_directory(dir_.File("service-2026-12-15.log"));
  std::filesystem::create_directory(dir_.File("service-2026-12-16.log"));
  clock_.AdvanceBy(hours(1));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(writer->Write("x\n").ok());
  // Reaches the 16th, the second blocked date, so one more message is due despite the 2000 writes
  // on the 15th.
  clock_.AdvanceBy(hours(24));
  ASSERT_TRUE(writer->Write("y\n").ok());

  ASSERT_EQ(problems_.size(), 2u);
  EXPECT_TRUE(problems_[0].starts_with("Failed to rotate service log to 2026-12-15: ")) << problems_[0];
  EXPECT_TRUE(problems_[1].starts_with("Failed to rotate service log to 2026-12-16: ")) << problems_[1];
  // 2000 two-byte lines plus the final "y" line make 4002 bytes, so no line was lost while
  // rotation failed.
  EXPECT_EQ(Day("2026-12-14").size(), 2000u * 2 + 2);
}

TEST_F(RotatingWriterTest, RotationSweepsExpiredFiles) {
  testing::WriteFile(dir_.File("service-2026-12-11.log"), "old\n");
  testing::WriteFile(dir_.File("service-2026-12-13.log"), "kept\n");
  auto writer = Open();
  // The next write rotates to the 15th. With three days kept for service, 13 to 15 remain and the
  // 11th is out.
  clock_.AdvanceBy(hours(1));
  ASSERT_TRUE(writer->Write("new day\n").ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("service-2026-12-11.log")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("service-2026-12-13.log")));
}

TEST(RotatingWriterOpenTest, AnUncreatableFolderFailsWithContext) {
  testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so the logs folder below it cannot be
  // created.
  testing::WriteFile(dir.File("blocker"), "x");
  const auto writer = DailyRotatingWriter::Open("service", dir.File("blocker/logs"));
  ASSERT_FALSE(writer.ok());
  EXPECT_TRUE(writer.error().Text().starts_with("create logs dir: ")) << writer.error().Text();
}

}  // namespace
}  // namespace brenvault
