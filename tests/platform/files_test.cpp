#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

TEST(FilesTest, ReplaceWritesTheWholeFileWithItsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.File("config.json");
  testing::WriteFile(path, "old content that is longer than the new one");
  ASSERT_TRUE(ReplaceFileAtomically(path, "new", FileAccess::kShared).ok());

  EXPECT_EQ(testing::ReadFileOrEmpty(path), "new");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1);
}

TEST(FilesTest, ReplaceInAMissingFolderFailsAndChangesNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(ReplaceFileAtomically(dir.File("nope/config.json"), "x", FileAccess::kShared).ok());
}

TEST(FilesTest, ReadingAMissingFileSaysNotFound) {
  testing::TempDir dir;
  const auto content = ReadWholeFile(dir.File("missing"));
  ASSERT_FALSE(content.ok());
  EXPECT_TRUE(content.error().Is(ErrorCode::kNotFound));
}

TEST(FilesTest, MakeDirectoriesCreatesParentsAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  EXPECT_TRUE(MakeDirectories(dir.File("a/b/c"), FileAccess::kShared).ok());
  EXPECT_TRUE(MakeDirectories(dir.File("a/b/c"), FileAccess::kShared).ok());
  testing::WriteFile(dir.File("file"), "x");
  EXPECT_FALSE(MakeDirectories(dir.File("file"), FileAccess::kShared).ok());
}

TEST(FilesTest, PrivateFilesAndFoldersAreForThisAccountOnly) {
  testing::TempDir dir;
  const std::string path = dir.File("secret.json");
  ASSERT_TRUE(ReplaceFileAtomically(path, "s", FileAccess::kPrivate).ok());
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(MakeDirectories(dir.File("private"), FileAccess::kPrivate).ok());
  ASSERT_EQ(stat(dir.File("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FilesTest, CreateNewRefusesAnythingAlreadyThereEvenALink) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("target"), "keep");
  std::filesystem::create_symlink(dir.File("target"), dir.File("link"));
  EXPECT_FALSE(OutputFile::CreateNew(dir.File("link"), FileAccess::kPrivate).ok());
  EXPECT_FALSE(OutputFile::CreateNew(dir.File("target"), FileAccess::kPrivate).ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("target")), "keep");

  auto file = OutputFile::CreateNew(dir.File("new.csv"), FileAccess::kPrivate);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Write("a,b\n").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_FALSE(file->Write("late").ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("new.csv")), "a,b\n");
}

TEST(FilesTest, AppendKeepsWhatIsThere) {
  testing::TempDir dir;
  const std::string path = dir.File("service.log");
  for (const char* line : {"one\n", "two\n"}) {
    auto file = OutputFile::OpenForAppend(path, FileAccess::kShared);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write(line).ok());
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "one\ntwo\n");
}

TEST(FilesTest, ListFolderSortsByNameAndTellsFoldersAndTimes) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("b.log"), "x");
  testing::WriteFile(dir.File("a.log"), "x");
  ASSERT_TRUE(MakeDirectories(dir.File("c"), FileAccess::kShared).ok());
  auto entries = ListFolder(dir.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.log");
  EXPECT_FALSE((*entries)[0].is_folder);
  EXPECT_TRUE((*entries)[2].is_folder);
  EXPECT_GT((*entries)[0].modified.time_since_epoch().count(), 0);
  EXPECT_TRUE(ListFolder(dir.File("missing")).error().Is(ErrorCode::kNotFound));
}

TEST(FilesTest, PrivateTempFoldersAreFreshPrivateAndRemovedWithTheirContent) {
  testing::TempDir dir;
  std::string first_path;
  {
    auto first = PrivateTempFolder::Create(dir.path(), "export-");
    auto second = PrivateTempFolder::Create(dir.path(), "export-");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->path(), second->path());
    struct stat info {};
    ASSERT_EQ(stat(first->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    testing::WriteFile(first->path() + "/rows.csv", "x");
    first_path = first->path();
  }
  EXPECT_FALSE(PathExists(first_path));
  EXPECT_EQ(ListFolder(dir.path())->size(), 0u);
}

}  // namespace
}  // namespace brenvault::platform
