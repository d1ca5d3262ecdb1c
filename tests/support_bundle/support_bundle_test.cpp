/*
 * Runs CollectSupportFiles over a made-up data folder and install folder and looks at the entries
 * it returns. SetUp fills both folders and puts three known secrets into the config; each test
 * then adds or removes files before collecting. Find picks entries by the end of their name,
 * because the bundle's top folder carries a time stamp.
 */
#include "support/support_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace brenvault::support {
namespace {

// Returns the first match, or null. The pointer goes into `entries`, so it holds only while that
// vector is alive and unchanged. Callers start the suffix with a slash so that it matches a whole
// file name.
const ArchiveEntry* Find(const std::vector<ArchiveEntry>& entries, const std::string& suffix) {
  for (const ArchiveEntry& entry : entries) {
    if (entry.name.ends_with(suffix)) return &entry;
  }
  return nullptr;
}

class SupportBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_.File("logs"));
    // Only the folder's name matters here: it turns up as a kept version in versions.txt.
    std::filesystem::create_directories(install_.File("versions/1.0.3"));
    Write(install_.File("updater.json"), "{\"current_version\": \"1.0.4\"}");
    sources_.data_dir = data_.path();
    sources_.install_folder = install_.path();
    // The real clock, because the log files get their times from the file system and their age is
    // judged against it.
    sources_.now = std::chrono::system_clock::now();
    sources_.service_status = "{\"isRunning\": false}\n";
    sources_.config = DefaultConfig("https://cloud.test/api/v1", "host-ABC123");
    sources_.config.api_key = "bv_key_0123456789";
    sources_.config.api_secret = "bv_secret_abcdefghij";
    sources_.config.s3_secret_key = "s3-secret-klmnopqrst";
  }

  // Does not create missing folders, so SetUp makes them first. The temporary stream closes at the
  // end of the statement, so the text is on file before anything reads it.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  testing::TempDir data_;
  testing::TempDir install_;
  BundleSources sources_;
};

TEST_F(SupportBundleTest, HoldsTheRecentLogsSettingsAndStateWithoutASecret) {
  // Holds a secret from the config inside an ordinary log line, so the log text has to be cleaned
  // as well as the settings.
  Write(data_.File("logs/service-today.log"),
        "{\"msg\":\"Request signed\",\"key\":\"bv_secret_abcdefghij\"}\n");
  Write(data_.File("logs/app-today.log"), "{\"msg\":\"App started\"}\n");
  Write(data_.File("logs/service-old.log"), "old\n");
  // Set after the write, which would otherwise give the file today's time.
  std::filesystem::last_write_time(data_.File("logs/service-old.log"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::days(10));
  Write(data_.File("logs/notes.txt"), "not a log\n");

  const std::vector<ArchiveEntry> entries = CollectSupportFiles(sources_);
  const std::string folder = "brenvault-support-" + CompactUtcStamp(sources_.now) + "/";
  for (const ArchiveEntry& entry : entries) {
    EXPECT_TRUE(entry.name.starts_with(folder)) << entry.name;
    // Each entry is searched for each secret, so a leak through a file not named below fails too.
    for (const char* secret : {"bv_key_0123456789", "bv_secret_abcdefghij", "s3-secret-klmnopqrst"}) {
      EXPECT_EQ(entry.bytes.find(secret), std::string::npos) << entry.name << " holds " << secret;
    }
  }
  ASSERT_NE(Find(entries, "/config.json"), nullptr);
  EXPECT_NE(Find(entries, "/config.json")->bytes.find("\"connectorId\": \"host-ABC123\""), std::string::npos);
  ASSERT_NE(Find(entries, "/logs/service-today.log"), nullptr);
  // The line itself stays and only the value is replaced, so the log remains readable.
  EXPECT_NE(Find(entries, "/logs/service-today.log")->bytes.find("\"key\":\"[removed]\""), std::string::npos);
  EXPECT_NE(Find(entries, "/logs/app-today.log"), nullptr);
  EXPECT_EQ(Find(entries, "/logs/service-old.log"), nullptr) << "older than the bundle's days";
  EXPECT_EQ(Find(entries, "/logs/notes.txt"), nullptr);
  ASSERT_NE(Find(entries, "/updater.json"), nullptr);
  EXPECT_EQ(Find(entries, "/updater.json")->bytes, "{\"current_version\": \"1.0.4\"}");
  ASSERT_NE(Find(entries, "/versions.txt"), nullptr);
  EXPECT_NE(Find(entries, "/versions.txt")->bytes.find("kept versions: 1.0.3"), std::string::npos);
  EXPECT_NE(Find(entries, "/machine.txt"), nullptr);
  ASSERT_NE(Find(entries, "/service-status.json"), nullptr);
  EXPECT_EQ(Find(entries, "/service-status.json")->bytes, sources_.service_status);
  EXPECT_TRUE(BuildNativeArchive(entries).ok());
}

TEST_F(SupportBundleTest, WhatCannotBeReadIsNotedAndTheRestStillGoesIn) {
  // Takes away one whole folder and one single file, as the two are reported differently: the
  // folder by a note file inside logs/, the file by an entry under its usual name whose text gives
  // the reason.
  std::filesystem::remove_all(data_.File("logs"));
  std::filesystem::remove(install_.File("updater.json"));
  const std::vector<ArchiveEntry> entries = CollectSupportFiles(sources_);
  ASSERT_NE(Find(entries, "/logs/NOT-INCLUDED.txt"), nullptr);
  ASSERT_NE(Find(entries, "/updater.json"), nullptr);
  EXPECT_TRUE(Find(entries, "/updater.json")->bytes.starts_with("(not included: "))
      << Find(entries, "/updater.json")->bytes;
  EXPECT_NE(Find(entries, "/config.json"), nullptr);
}

#ifndef _WIN32
// The bundle is made by root or a member of the connector's group, and the logs folder is the group's:
// a link planted there must not bring another file into the bundle.
TEST_F(SupportBundleTest, ALinkInTheLogsFolderIsNotFollowed) {
  testing::TempDir elsewhere;
  Write(elsewhere.File("shadow"), "root:secret-hash\n");
  // The link has the name of a log that would be collected, so it is passed over for being a link
  // and not for its name.
  std::filesystem::create_symlink(elsewhere.File("shadow"), data_.File("logs/service-today.log"));
  const std::vector<ArchiveEntry> entries = CollectSupportFiles(sources_);
  const ArchiveEntry* planted = Find(entries, "/logs/service-today.log");
  ASSERT_NE(planted, nullptr);
  EXPECT_EQ(planted->bytes.find("secret-hash"), std::string::npos);
  // The entry stays, with the reason in place of the contents, so a reader of the bundle can see
  // that something was there.
  EXPECT_TRUE(planted->bytes.starts_with("(not included: ")) << planted->bytes;
}
#endif

}  // namespace
}  // namespace brenvault::support
