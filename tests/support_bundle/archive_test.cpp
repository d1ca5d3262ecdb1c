/*
 * Builds zips in memory with BuildZip and takes them apart with a small reader written here, so
 * the writer is checked against the format and not against itself. ReadZip follows the offsets
 * stored in the archive and compares signatures and checksums on the way; the tests then compare
 * contents, sizes and a few header fields.
 */
#include "support/archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

namespace brenvault::support {
namespace {

// Little-endian, as zip stores its numbers. The uint8_t casts keep bytes from 0x80 up from being
// sign-extended: 0x50 then 0xCB gives 0xCB50.
uint32_t Read16(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8U);
}
uint32_t Read32(const std::string& bytes, size_t at) {
  return Read16(bytes, at) | (Read16(bytes, at + 2) << 16U);
}

// Reads a stored zip the way an unzipper does: the end record, then the central directory, then
// each entry's local header.
std::map<std::string, std::string> ReadZip(const std::string& zip) {
  std::map<std::string, std::string> files;
  // An end record without a comment is 22 bytes, so it starts there only if the archive carries no
  // comment.
  const size_t end = zip.size() - 22;
  EXPECT_EQ(Read32(zip, end), 0x06054b50U);
  const uint32_t count = Read16(zip, end + 10);
  size_t entry = Read32(zip, end + 16);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(Read32(zip, entry), 0x02014b50U);
    const uint32_t size = Read32(zip, entry + 24);
    const uint32_t name_length = Read16(zip, entry + 28);
    const uint32_t local = Read32(zip, entry + 42);
    const std::string name = zip.substr(entry + 46, name_length);
    EXPECT_EQ(Read32(zip, local), 0x04034b50U);
    EXPECT_EQ(Read32(zip, local + 14), Read32(zip, entry + 16)) << "CRC of " << name;
    // The local header has its own name and extra lengths, so the data's start is worked out from
    // them and not from the directory's. The size alone marks its end, as the entries are stored
    // uncompressed.
    files[name] = zip.substr(local + 30 + Read16(zip, local + 26) + Read16(zip, local + 28), size);
    entry += 46 + name_length + Read16(zip, entry + 30) + Read16(zip, entry + 32);
  }
  return files;
}

TEST(ArchiveTest, ZipHoldsEveryFileWithItsChecksum) {
  const SystemTime when = std::chrono::sys_days(std::chrono::year{2026} / 12 / 14) + std::chrono::hours(11) +
                          std::chrono::minutes(37) + std::chrono::seconds(22);
  // The binary entry gives its length because the leading NUL would otherwise make it an empty
  // string.
  const std::vector<ArchiveEntry> entries = {{"bundle/check.txt", "123456789", when},
                                             {"bundle/logs/empty.log", "", when},
                                             {"bundle/binary", std::string("\0\xff\n", 3), when}};
  auto zip = BuildZip(entries);
  ASSERT_TRUE(zip.ok()) << zip.error().Text();
  const auto files = ReadZip(*zip);
  ASSERT_EQ(files.size(), 3u);
  for (const ArchiveEntry& entry : entries) EXPECT_EQ(files.at(entry.name), entry.bytes) << entry.name;
  // The standard check value of CRC-32, and the time in MS-DOS form (2 s steps, years from 1980).
  EXPECT_EQ(Read32(*zip, 14), 0xCBF43926U);
  // The first local header starts at byte 0, so these are its own offsets. 11:37:22 becomes hour
  // 11, minute 37 and 22 / 2 = 11; the date below has 2026 - 1980 = 46.
  EXPECT_EQ(Read16(*zip, 10), (11U << 11U) | (37U << 5U) | 11U);
  EXPECT_EQ(Read16(*zip, 12), (46U << 9U) | (12U << 5U) | 14U);
}

TEST(ArchiveTest, AnEmptyZipIsOnlyItsEndRecord) {
  auto zip = BuildZip({});
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(zip->size(), 22u);
  EXPECT_TRUE(ReadZip(*zip).empty());
}

}  // namespace
}  // namespace brenvault::support
