/*
 * Runs the file helpers against a real temporary folder and checks the outcome from outside,
 * through stat, directory listings and read-back. Replacement is covered both in one call and
 * through a writer that is begun, written and committed. The refusal tests first plant links,
 * FIFOs or files under the names the helpers will be given, then check that the call fails or
 * leaves the target as it was. The tests share no state, since each builds its own folder.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

TEST(FilesTest, ReplaceWritesTheWholeFileWithItsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.File("config.json");
  // The old text is longer than the new, so overwriting in place without truncating would leave a
  // tail that the read-back shows.
  testing::WriteFile(path, "old content that is longer than the new one");
  ASSERT_TRUE(ReplaceFileAtomically(path, "new", FileAccess::kShared).ok());

  EXPECT_EQ(testing::ReadFileOrEmpty(path), "new");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_mode also carries the file type bits; the mask keeps only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // directory_iterator skips "." and "..", so a count of 1 means config.json alone.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1);
}

// Written piece by piece, the file replaces the old one only when committed; a writer dropped
// before that leaves the old file and no temporary.
TEST(FilesTest, AFileWrittenInPiecesReplacesTheOldOnlyWhenCommitted) {
  testing::TempDir dir;
  const std::string path = dir.File("index.tsv");
  testing::WriteFile(path, "old");
  // Lists the folder afresh on each call, so the same lambda serves before, during and after a
  // write.
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()),
                         std::filesystem::directory_iterator());
  };
  {
    // This writer is never committed; leaving the block destroys it, and that is what has to
    // remove its temporary.
    auto dropped = ReplacingFile::Begin(path, FileAccess::kShared);
    ASSERT_TRUE(dropped.ok()) << dropped.error().Text();
    ASSERT_TRUE(dropped->Write("half of it").ok());
    EXPECT_EQ(testing::ReadFileOrEmpty(path), "old") << "nothing changes before the commit";
    // The two entries are index.tsv and the temporary, which sits in the same folder as the file
    // it will replace.
    EXPECT_EQ(entries(), 2);
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "old");
  EXPECT_EQ(entries(), 1) << "a dropped writer leaves no temporary";
  auto file = ReplacingFile::Begin(path, FileAccess::kShared);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Write("new, ").ok());
  ASSERT_TRUE(file->Write("in two pieces").ok());
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "new, in two pieces");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(), 1);
  EXPECT_FALSE(file->Write("more").ok()) << "a committed file takes no more";
}

TEST(FilesTest, ReplaceInAMissingFolderFailsAndChangesNothing) {
  testing::TempDir dir;
  // The parent "nope" does not exist, and replacing a file does not create it.
  EXPECT_FALSE(ReplaceFileAtomically(dir.File("nope/config.json"), "x", FileAccess::kShared).ok());
}

TEST(FilesTest, ReadingAMissingFileSaysNotFound) {
  testing::TempDir dir;
  const auto content = ReadWholeFile(dir.File("missing"));
  ASSERT_FALSE(content.ok());
  EXPECT_TRUE(content.error().Is(ErrorCode::kNotFound));
}

// A member of the connector's group can rename entries of the data folder; root reads only regular
// files it can trust to be what they claim, bounded, and never hangs on one.
TEST(FilesTest, StateFilesAreReadOnlyWhenRegularUnlinkedAndBounded) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("secret"), "root's own secret");
  testing::WriteFile(dir.File("config.json"), "{}");
  ASSERT_EQ(::symlink(dir.File("secret").c_str(), dir.File("link").c_str()), 0);
  // /dev/zero never ends, so following this link without a bound would read forever.
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. There is none here, so a
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // A hard link looks like a regular file and is not a symlink; only the link count, now 2 for
  // this inode, gives it away.
  ASSERT_EQ(::link(dir.File("secret").c_str(), dir.File("hard").c_str()), 0);
  // One byte over the limit of 100 passed below.
  testing::WriteFile(dir.File("big"), std::string(101, 'x'));
  struct Case {
    const char* name;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"config.json", nullptr},          {"link", "is a link"},       {"zero", "is a link"},
      {"fifo", "is not a regular file"}, {"hard", "has other names"}, {"big", "is larger than 100 bytes"},
      {"missing", "No such file"},
  };
  for (const Case& c : cases) {
    // Puts the case's name in every failure message of this pass. A failed ASSERT leaves the whole
    // test, so later cases would not run.
    SCOPED_TRACE(c.name);
    auto read = ReadStateFile(dir.File(c.name), 100);
    // Opened to be read in pieces, a state file passes the same checks.
    auto opened = InputFile::OpenState(dir.File(c.name), 100);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().Text();
      EXPECT_EQ(*read, "{}");
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      EXPECT_EQ(opened->Size(), 2u);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().Text().find(c.error), std::string::npos) << read.error().Text();
      ASSERT_FALSE(opened.ok());
      EXPECT_NE(opened.error().Text().find(c.error), std::string::npos) << opened.error().Text();
    }
  }
  // The table compares only message text; this checks the error code callers can branch on.
  EXPECT_TRUE(ReadStateFile(dir.File("missing"), 100).error().Is(ErrorCode::kNotFound));
}

TEST(FilesTest, ModesAndLogsNeverGoThroughALink) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  // The file gets mode 0604, readable by others. If the removal below followed the link, the mode
  // would lose that last 4 and the stat would show it.
  testing::WriteFile(elsewhere.File("secret"), "x");
  ::chmod(elsewhere.File("secret").c_str(), 0604);
  ASSERT_EQ(::symlink(elsewhere.File("secret").c_str(), dir.File("config.json").c_str()), 0);
  EXPECT_TRUE(RemoveAccessForOthers(dir.File("config.json")).ok()) << "a link is left alone";
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.File("secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604U) << "the link's target kept its mode";

  // "logs" swapped for a link to another folder: nothing is created or removed there.
  testing::WriteFile(elsewhere.File("service-2026-01-01.log"), "someone else's");
  // Here the link is a folder in the middle of the path, which O_NOFOLLOW on the last component
  // alone would not catch.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.File("logs").c_str()), 0);
  EXPECT_FALSE(OutputFile::OpenForAppend(dir.File("logs/service-2026-12-16.log"), FileAccess::kShared).ok());
  EXPECT_FALSE(std::filesystem::exists(elsewhere.File("service-2026-12-16.log")));
  // The file does exist behind the link, so the failure cannot come from a missing name.
  EXPECT_FALSE(RemoveFile(dir.File("logs/service-2026-01-01.log")).ok());
  EXPECT_TRUE(std::filesystem::exists(elsewhere.File("service-2026-01-01.log")));
  // A FIFO at a log's name is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo(dir.File("fifo.log").c_str(), 0600), 0);
  // With no reader on the FIFO, a plain open for writing would block here.
  EXPECT_FALSE(OutputFile::OpenForAppend(dir.File("fifo.log"), FileAccess::kShared).ok());
}

TEST(FilesTest, MakeDirectoriesCreatesParentsAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  EXPECT_TRUE(MakeDirectories(dir.File("a/b/c"), FileAccess::kShared).ok());
  // Repeating the call succeeds: folders already there are not an error.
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
  // Folders get 0700 where files get 0600, because entering a folder needs the execute bit.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FilesTest, CreateNewRefusesAnythingAlreadyThereEvenALink) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("target"), "keep");
  std::filesystem::create_symlink(dir.File("target"), dir.File("link"));
  EXPECT_FALSE(OutputFile::CreateNew(dir.File("link"), FileAccess::kPrivate).ok());
  EXPECT_FALSE(OutputFile::CreateNew(dir.File("target"), FileAccess::kPrivate).ok());
  // Catches a refusal that came only after the file had been truncated, by its own name or through
  // the link.
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("target")), "keep");

  auto file = OutputFile::CreateNew(dir.File("new.csv"), FileAccess::kPrivate);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Write("a,b\n").ok());
  ASSERT_TRUE(file->Close().ok());
  // Writing after Close reports an error, and the read-back below confirms nothing was added.
  EXPECT_FALSE(file->Write("late").ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("new.csv")), "a,b\n");
}

TEST(FilesTest, AppendKeepsWhatIsThere) {
  testing::TempDir dir;
  const std::string path = dir.File("service.log");
  // Each pass opens the file anew: the first creates it, the second must add to the end. Neither
  // calls Close, so the text has to be in the file once the object is destroyed.
  for (const char* line : {"one\n", "two\n"}) {
    auto file = OutputFile::OpenForAppend(path, FileAccess::kShared);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write(line).ok());
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "one\ntwo\n");
}

TEST(FilesTest, ListFolderSortsByNameAndTellsFoldersAndTimes) {
  testing::TempDir dir;
  // Created in reverse order, so a listing in creation order would fail the name checks.
  testing::WriteFile(dir.File("b.log"), "x");
  testing::WriteFile(dir.File("a.log"), "x");
  ASSERT_TRUE(MakeDirectories(dir.File("c"), FileAccess::kShared).ok());
  auto entries = ListFolder(dir.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.log");
  EXPECT_FALSE((*entries)[0].is_folder);
  EXPECT_TRUE((*entries)[2].is_folder);
  // A time left at its default would count 0.
  EXPECT_GT((*entries)[0].modified.time_since_epoch().count(), 0);
  EXPECT_TRUE(ListFolder(dir.File("missing")).error().Is(ErrorCode::kNotFound));
}

TEST(FilesTest, PrivateTempFoldersAreFreshPrivateAndRemovedWithTheirContent) {
  testing::TempDir dir;
  std::string first_path;
  {
    // Both folders share a prefix and are alive together, so the names must differ by more than
    // the prefix.
    auto first = PrivateTempFolder::Create(dir.path(), "export-");
    auto second = PrivateTempFolder::Create(dir.path(), "export-");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->path(), second->path());
    struct stat info {};
    ASSERT_EQ(stat(first->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A folder with content cannot be removed by a plain rmdir, so cleanup has to delete the files
    // too.
    testing::WriteFile(first->path() + "/rows.csv", "x");
    // Copied out because the folder object is gone when the path is checked.
    first_path = first->path();
  }
  EXPECT_FALSE(PathExists(first_path));
  EXPECT_EQ(ListFolder(dir.path())->size(), 0u);
}

}  // namespace
}  // namespace brenvault::platform
