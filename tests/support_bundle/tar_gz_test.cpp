// The tar.gz form read back by tar itself, the reader support people use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/archive.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brenvault::support {
namespace {

// A file that cannot be opened reads as empty, the same as an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TarGzTest, TarReadsBackEveryFileWithItsTimeAndOwnerOnlyAccess) {
  // The folder is 35 + 90 = 125 characters, more than the 100 a tar header's name field holds. The
  // path fits only when split at a slash, with the folder in the prefix field.
  const std::string long_folder = "brenvault-support-20261214T113723Z/" + std::string(90, 'f');
  const SystemTime when = std::chrono::sys_days(std::chrono::year{2026} / 12 / 14);
  std::string big(70000, 'x');
  // A NUL inside the text shows up any step that treats the contents as a C string. The length,
  // 70000, is no multiple of tar's 512-byte blocks, so the last block needs padding.
  big[1234] = '\0';
  const std::vector<ArchiveEntry> entries = {
      {"bundle/config.json", "{\"tallyPort\": 9000}", when},
      {"bundle/logs/service-2026-12-14.log", big, when},
      {"bundle/empty.txt", "", when},
      {long_folder + "/a-name-that-needs-the-prefix.log", "long", when}};
  auto archive = BuildTarGz(entries);
  ASSERT_TRUE(archive.ok()) << archive.error().Text();
  ASSERT_GE(archive->size(), 2u);
  EXPECT_EQ(archive->substr(0, 2), "\x1f\x8b");  // gzip
  EXPECT_LT(archive->size(), big.size() / 10) << "compressed";

  testing::TempDir dir;
  { std::ofstream(dir.File("bundle.tar.gz"), std::ios::binary) << *archive; }
  // tar's -C needs a folder that already exists.
  std::filesystem::create_directory(dir.File("out"));
  const auto extracted =
      testing::RunProcess({"/bin/tar", "-xzf", dir.File("bundle.tar.gz"), "-C", dir.File("out")});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  for (const ArchiveEntry& entry : entries) {
    const std::string path = dir.File("out/" + entry.name);
    EXPECT_EQ(ReadAll(path), entry.bytes) << entry.name;
    // Also catches a missing empty.txt, which ReadAll cannot tell from an empty one: the status of
    // a missing file has no permission bits.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // tar lists times in local time, so TZ is set to make midnight UTC print as 00:00 on every
  // machine.
  const auto listed = testing::RunProcess({"/bin/tar", "-tvzf", dir.File("bundle.tar.gz")}, {{"TZ", "UTC"}});
  EXPECT_NE(listed.out.find("2026-12-14 00:00 bundle/config.json"), std::string::npos) << listed.out;
}

TEST(TarGzTest, ANameTooLongForTarIsAnError) {
  // 120 characters without a slash: there is no place to split the name between the two header
  // fields.
  const auto archive = BuildTarGz({{std::string(120, 'n'), "x", {}}});
  ASSERT_FALSE(archive.ok());
  EXPECT_NE(archive.error().Text().find("too long for a tar archive"), std::string::npos);
}

}  // namespace
}  // namespace brenvault::support
