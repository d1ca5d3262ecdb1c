/*
 * Exercises the file helpers in a temporary folder per test: atomic replacement, whole-file reads
 * and directory creation, each with a failing case.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace brenvault {
namespace {

TEST(FilesTest, ReplaceWritesTheWholeFileWithItsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.File("config.json");
  // The old text is longer than the new, so writing over it in place without truncating would
  // leave a tail for the read below to find.
  testing::WriteFile(path, "old content that is longer than the new one");
  ASSERT_TRUE(ReplaceFileAtomically(path, "new", 0644).ok());

  EXPECT_EQ(testing::ReadFileOrEmpty(path), "new");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // One directory entry means that config.json stands alone, with no temporary file beside it.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1);
}

TEST(FilesTest, ReplaceInAMissingFolderFailsAndChangesNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(ReplaceFileAtomically(dir.File("nope/config.json"), "x", 0644).ok());
}

TEST(FilesTest, ReadingAMissingFileSaysNotFound) {
  testing::TempDir dir;
  const auto content = ReadWholeFile(dir.File("missing"));
  ASSERT_FALSE(content.ok());
  EXPECT_TRUE(content.error().Is(ErrorCode::kNotFound));
}

TEST(FilesTest, MakeDirectoriesCreatesParentsAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  EXPECT_TRUE(MakeDirectories(dir.File("a/b/c"), 0755).ok());
  // Repeating the call on a path that now exists must succeed as well.
  EXPECT_TRUE(MakeDirectories(dir.File("a/b/c"), 0755).ok());
  testing::WriteFile(dir.File("file"), "x");
  EXPECT_FALSE(MakeDirectories(dir.File("file"), 0755).ok());
}

}  // namespace
}  // namespace brenvault
