// What the Windows backends must do beyond the portable contracts: the registry's machine GUID, file
// replacement while another handle reads the file, names outside ASCII, locks and listings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/files.h"
#include "platform/machine_identity.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace brenvault::platform {
namespace {

// The pattern is the 8-4-4-4-12 hex layout, with the three middle groups covered by the {3}. The
// second read must give the same text: had it failed, value_or("") would turn it into an empty
// string, which cannot equal an id that matched.
TEST(WindowsBackendTest, MachineIDIsTheRegistrysMachineGUID) {
  auto id = ReadMachineID();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}"))) << *id;
  EXPECT_EQ(ReadMachineID().value_or(""), *id);
  EXPECT_FALSE(HostName().empty());
}

TEST(WindowsBackendTest, PathsAreWindowsOnes) {
  EXPECT_EQ(ProgramFileName("updater"), "updater.exe");
  EXPECT_STREQ(PlatformName(), "windows");
  // Holds when the test binary is named platform_tests.exe and sits in the folder InstallFolder
  // reports, so renaming the test target breaks this line.
  EXPECT_TRUE(PathExists(InstallFolder() + "\\" + ProgramFileName("platform_tests")));
}

// Windows 10 replaces the file under the reader at once (POSIX rename semantics); where the system
// cannot (older Windows, Wine), the replacement waits until the reader lets go instead of failing.
TEST(WindowsBackendTest, AFileIsReplacedWhileAReaderHoldsItOpen) {
  testing::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(ReplaceFileAtomically(path, "old content", FileAccess::kGroup).ok());
  auto reader = InputFile::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  std::string seen;
  // The reader is opened before this thread starts, so the replacement meets a file already held.
  // Letting go has to happen on a second thread: where the replacement waits for the reader, the
  // main thread is blocked inside it and could not release the handle itself.
  std::thread reading([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[64] = {};
    // A failed read counts as 0 bytes and leaves `seen` empty, which the comparison after the join
    // catches. The 11 bytes of "old content" fit the 64-byte buffer in one read.
    seen.assign(buffer, reader->Read(buffer, sizeof buffer).value_or(0));
    *reader = InputFile();
  });

  // The status is kept and asserted after the join. An ASSERT that returned earlier would destroy
  // a joinable thread, which ends the whole program, and `seen` may be read once the thread is
  // done.
  const Status replaced = ReplaceFileAtomically(path, "new", FileAccess::kGroup);
  reading.join();
  ASSERT_TRUE(replaced.ok()) << replaced.error().Text();
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "new");
  EXPECT_EQ(seen, "old content") << "the reader keeps the file it opened";

  auto listed = ListFolder(dir.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u) << "no temporary file left behind";
  EXPECT_EQ((*listed)[0].name, "config.json");
}

// Written in pieces, the file takes the old one's place only when committed; dropped, it leaves nothing.
TEST(WindowsBackendTest, AFileWrittenInPiecesReplacesTheOldOnlyWhenCommitted) {
  testing::TempDir dir;
  const std::string path = dir.File("index.tsv");
  ASSERT_TRUE(ReplaceFileAtomically(path, "old", FileAccess::kShared).ok());
  {
    // Leaves the scope without Commit, so its destructor has to discard the half-written content.
    auto dropped = ReplacingFile::Begin(path, FileAccess::kShared);
    ASSERT_TRUE(dropped.ok()) << dropped.error().Text();
    ASSERT_TRUE(dropped->Write("half").ok());
    EXPECT_EQ(ReadWholeFile(path).value_or(""), "old");
  }
  auto file = ReplacingFile::Begin(path, FileAccess::kShared);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  ASSERT_TRUE(file->Write("new, ").ok());
  ASSERT_TRUE(file->Write("in two pieces").ok());
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "new, in two pieces");
  auto listed = ListFolder(dir.path());
  ASSERT_TRUE(listed.ok());
  // One entry covers both attempts: the dropped one and the committed one.
  EXPECT_EQ(listed->size(), 1u) << "no temporary file left behind";
}

TEST(WindowsBackendTest, NamesOutsideAsciiWork) {
  testing::TempDir dir;
  // Two levels are missing here, and both must be created. The names mix Latin, a currency sign
  // and Devanagari, so they have to survive the way to the file system and back in the listing
  // below.
  const std::string folder = dir.path() + "\\Café ₹ दस्तावेज़\\logs";
  ASSERT_TRUE(MakeDirectories(folder, FileAccess::kGroup).ok());
  const std::string path = folder + "\\बही-खाता.json";
  ASSERT_TRUE(ReplaceFileAtomically(path, "₹ 1,00,000", FileAccess::kPrivate).ok());
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "₹ 1,00,000");

  auto listed = ListFolder(folder);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "बही-खाता.json");
  // The folder was made with kGroup and the file with kPrivate, so the flag has to come from the
  // file's own access.
  EXPECT_TRUE((*listed)[0].private_to_this_account);
  // Given the upper folder, so the removal must go down through logs and the file in it.
  EXPECT_TRUE(RemoveTree(dir.path() + "\\Café ₹ दस्तावेज़").ok());
  EXPECT_FALSE(PathExists(folder));
}

TEST(WindowsBackendTest, MissingFilesAreNotFoundAndLocksExclude) {
  testing::TempDir dir;
  EXPECT_TRUE(ReadWholeFile(dir.File("absent")).error().Is(ErrorCode::kNotFound));
  EXPECT_TRUE(RemoveFile(dir.File("absent")).error().Is(ErrorCode::kNotFound));

  auto held = FileLock::TryAcquire(dir.File("sync.lock"));
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // Refused even within one process, so the lock excludes a second holder here and not just other
  // programs.
  EXPECT_FALSE(FileLock::TryAcquire(dir.File("sync.lock")).ok());
  *held = FileLock();
  EXPECT_TRUE(FileLock::TryAcquire(dir.File("sync.lock")).ok());
}

TEST(WindowsBackendTest, PrivateTempFoldersAreNewAndRemoved) {
  testing::TempDir dir;
  std::string path;
  {
    // Declared before `file`, so it is destroyed after it: the file's handle is closed by the time
    // the folder and its contents are removed.
    auto folder = PrivateTempFolder::Create(dir.path(), "brenvault-bulk-export-");
    ASSERT_TRUE(folder.ok()) << folder.error().Text();
    path = folder->path();
    auto file = OutputFile::CreateNew(path + "\\vouchers.csv", FileAccess::kPrivate);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("a,b\n").ok());
    EXPECT_FALSE(OutputFile::CreateNew(path + "\\vouchers.csv", FileAccess::kPrivate).ok());
  }
  EXPECT_FALSE(PathExists(path));
}

// The service (LocalSystem) appends to log files in a folder connector users can write: a second name
// of another file planted at a log's name is not written through.
TEST(WindowsBackendTest, AppendsOnlyToAFileOfItsOwn) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("elsewhere"), "not a log");
  // Both names now lead to the same file, so an append through service.log would change what
  // elsewhere holds.
  std::filesystem::create_hard_link(dir.File("elsewhere"), dir.File("service.log"));
  auto linked = OutputFile::OpenForAppend(dir.File("service.log"), FileAccess::kShared);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Text().find("not a file of its own"), std::string::npos) << linked.error().Text();
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("elsewhere")), "not a log");

  auto log = OutputFile::OpenForAppend(dir.File("fresh.log"), FileAccess::kShared);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  ASSERT_TRUE(log->Write("a line\n").ok());
  // Closed explicitly so that its status is checked and the handle is gone before the file is read
  // back and removed.
  ASSERT_TRUE(log->Close().ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("fresh.log")), "a line\n");
  EXPECT_TRUE(RemoveFile(dir.File("fresh.log")).ok());
  EXPECT_FALSE(PathExists(dir.File("fresh.log")));
  // A missing file is created, as fresh.log was, but a missing folder is an error.
  EXPECT_FALSE(OutputFile::OpenForAppend(dir.File("no-folder\\x.log"), FileAccess::kShared).ok());
}

}  // namespace
}  // namespace brenvault::platform
