/*
 * Exercises the update check from its parts up to a whole run: version order, manifest and command
 * text, the state file, the switches, then CheckAndApply. The checker tests use temporary folders,
 * a fake HTTP client, a clock that stands still and a recorder in place of process start. Each
 * stores connector credentials and an answer, runs the check, then reads back the log, the
 * requests, the recorded starts and the install folder. MakeChecker builds a new checker per call,
 * so what one run leaves for the next passes through the files in that folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "config/store.h"
#include "core/scheduler.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "support/capturing_sink.h"
#include "support/fake_http.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"
#include "update/checker.h"
#include "update/manifest.h"
#include "update/switches.h"
#include "update/updater_config.h"
#include "update/version.h"

namespace brenvault::update {
namespace {

using testing::ReadFileOrEmpty;
using testing::WriteFile;

// One strict grammar, in Semantic Versioning's order; a text that does not read is never newer.
TEST(VersionTest, OneStrictGrammarInReleaseOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // A release outranks its own pre-releases, and pre-release parts compare one by one. Parts made
  // of digits compare as numbers, so rc.10 beats rc.9 although "10" sorts before "9" as text. A
  // word outranks a number (alpha over 1), and when all shared parts are equal the longer list
  // wins (rc.1.x over rc.1). A leading lower-case v is dropped, while a capital V makes the text
  // unreadable.
  const Case cases[] = {
      {"1.0.5", "1.0.4", true},
      {"1.0.4", "1.0.4", false},
      {"1.0.3", "1.0.4", false},
      {"v1.2.1", "1.2.0", true},
      {"1.10.0", "1.9.9", true},
      {"2.0.0", "2.0.0-rc1", true},
      {"2.0.0-rc1", "2.0.0", false},
      {"2.0.0-rc1", "1.9.9", true},
      {"2.0.0-rc.2", "2.0.0-rc.1", true},
      {"2.0.0-rc.10", "2.0.0-rc.9", true},
      {"2.0.0-alpha", "2.0.0-1", true},
      {"2.0.0-rc.1.x", "2.0.0-rc.1", true},
      // Not versions: never newer, whichever side.
      {"1.2", "1.0.0", false},
      {"2", "1.99.99", false},
      {"1.2.3.9", "1.2.3", false},
      {"01.2.3", "1.0.0", false},
      {"1.2.3+build", "1.0.0", false},
      {"1.2.3-", "1.0.0", false},
      {"1.2.3-rc..1", "1.0.0", false},
      {"1.2.3-01", "1.0.0", false},
      {"V1.3.0", "1.2.0", false},
      {"x.y.z", "0.0.0", false},
      {"-1.0.0", "0.0.0", false},
      {"", "0.0.1", false},
      {"1.0.5", "not a version", false},
  };
  // False covers both "not newer" and "not a version", so callers cannot tell the two apart. The
  // last row puts the bad text on the installed side, which blocks an update just as a bad offer
  // does.
  for (const Case& c : cases)
    EXPECT_EQ(IsNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// Offers 1.1.0, which is newer than the default installed version 1.0.4, so the checker tests
// below reach the hand-over with it. The unknown member "extra" must be ignored by the decoder and
// not carried along.
constexpr char kManifest[] =
    R"({"version":"1.1.0","release_date":"2026-12-01T10:00:00Z","required":true,"changelog":"fixes",)"
    R"("components":{"service":{"version":"1.1.0","url":"https://dl.test/s","checksum":"sha256:ab","size":10},)"
    R"("app":{"version":"1.1.0","url":"https://dl.test/a","checksum":"sha256:cd","size":20}},"extra":1})";

TEST(ManifestTest, DecodesAndCarriesEveryField) {
  auto manifest = DecodeManifest(kManifest);
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  EXPECT_EQ(manifest->version, "1.1.0");
  EXPECT_EQ(manifest->release_date, "2026-12-01T10:00:00Z");
  EXPECT_TRUE(manifest->required);
  EXPECT_EQ(manifest->components.service.url, "https://dl.test/s");
  EXPECT_EQ(manifest->components.app.size, 20);

  // Member names match without regard to letter case.
  auto upper = DecodeManifest(R"({"VERSION":"2.0.0","Release_Date":null})");
  // This text has no components, changelog or required flag, so those members are optional when
  // decoding. A null date reads as an absent value, not as an error.
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->version, "2.0.0");
  EXPECT_FALSE(upper->release_date.has_value());
}

TEST(ManifestTest, RefusesAnythingButRfc3339OrNullAsReleaseDate) {
  // Each entry is pasted in as raw JSON, so the quoted ones arrive as strings and the last two as
  // a number and a boolean. An empty string is refused, although null is accepted.
  for (const char* date : {R"("2026-12-01")", R"("01/12/2026")", R"("")", "20261201", "true"}) {
    EXPECT_FALSE(DecodeManifest(std::string(R"({"version":"1.1.0","release_date":)") + date + "}").ok())
        << date;
  }
  // Fractional seconds and a numeric zone offset are both valid RFC 3339, so the strictness must
  // not shrink to the plain "Z" form.
  EXPECT_TRUE(DecodeManifest(R"({"version":"1.1.0","release_date":"2026-12-01T10:00:00.5+05:30"})").ok());
  EXPECT_FALSE(DecodeManifest(R"({"version":1})").ok());
  EXPECT_FALSE(DecodeManifest(R"({"version":"1","components":{"service":{"size":"ten"}}})").ok());
  EXPECT_FALSE(DecodeManifest("not json").ok());
}

TEST(ManifestTest, UpdateCommandIsCompactAndReadsBack) {
  auto manifest = DecodeManifest(kManifest);
  ASSERT_TRUE(manifest.ok());
  auto encoded = EncodeUpdateCommand(UpdateCommand{*manifest, "1.0.4"});
  ASSERT_TRUE(encoded.ok());
  // Compared as exact text, so member order matters: changelog moves behind components whatever
  // the order of the input. The unknown "extra" is gone, and channel and expires, which the input
  // lacked, are written as empty strings.
  EXPECT_EQ(
      *encoded,
      R"({"manifest":{"version":"1.1.0","release_date":"2026-12-01T10:00:00Z","required":true,)"
      R"("components":{"service":{"version":"1.1.0","url":"https://dl.test/s","checksum":"sha256:ab",)"
      R"("size":10},"app":{"version":"1.1.0","url":"https://dl.test/a","checksum":"sha256:cd","size":20}},)"
      R"("changelog":"fixes","channel":"","expires":""},"current_version":"1.0.4"})");
  auto decoded = DecodeUpdateCommand(*encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->current_version, "1.0.4");
  EXPECT_EQ(decoded->manifest.components.app.checksum, "sha256:cd");
  // A command without its manifest is refused outright instead of being read as an empty release.
  EXPECT_FALSE(DecodeUpdateCommand(R"({"current_version":"1.0.4"})").ok());
}

TEST(UpdaterConfigTest, DefaultsRepairsAndIndentedForm) {
  testing::TempDir dir;
  const std::string path = dir.File("updater.json");
  const SystemTime now = SystemTime(std::chrono::seconds(1765800000));

  // A missing file is a normal first run: the load succeeds with defaults and takes the time
  // passed in as the last check. The safety check instead starts at the zero time.
  auto missing = LoadUpdaterConfig(path, now);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->current_version, "1.0.4");
  EXPECT_EQ(missing->channel, "stable");
  EXPECT_EQ(missing->last_check, now);
  EXPECT_EQ(missing->last_safety_check, SystemTime{});
  EXPECT_FALSE(platform::PathExists(path)) << "the default is not written";

  // Here the file parses, but "0.0.0" and the empty channel count as unset and are replaced by the
  // same defaults that a missing file gets.
  WriteFile(path, R"({"current_version":"0.0.0","last_check":"2026-12-01T10:00:00Z",)"
                  R"("last_safety_check":"0001-01-01T00:00:00Z","channel":""})");
  auto repaired = LoadUpdaterConfig(path, now);
  ASSERT_TRUE(repaired.ok()) << repaired.error().Text();
  EXPECT_EQ(repaired->current_version, "1.0.4");
  EXPECT_EQ(repaired->channel, "stable");

  repaired->current_version = "1.1.0";
  ASSERT_TRUE(SaveUpdaterConfig(path, *repaired).ok());
  const std::string saved = ReadFileOrEmpty(path);
  // The first 32 characters are the opening brace and newline (2), two spaces, the quoted name
  // (17), colon and space (2), the quoted version (7), and a comma and newline (2). This pins both
  // the two-space indent and current_version as the first member.
  EXPECT_EQ(saved.substr(0, 32), "{\n  \"current_version\": \"1.1.0\",\n");
  // The year-one timestamp read above must come out as the same text after a load and a save.
  EXPECT_NE(saved.find("\"last_safety_check\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(saved.back(), '\n');
  auto again = LoadUpdaterConfig(path, now);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->last_check, repaired->last_check);

  // Unlike a missing file, broken JSON fails the load, so a caller can tell the two apart; the
  // checker relies on this to set such a file aside.
  WriteFile(path, "{broken");
  EXPECT_FALSE(LoadUpdaterConfig(path, now).ok());
}

TEST(SwitchesTest, ReadsTheStandardForms) {
  struct Case {
    std::vector<std::string> args;
    bool apply;
    bool check;
    bool help;
    const char* error;
  };
  // One or two dashes mean the same, and a boolean switch may carry "=true" or "=false". Errors
  // name the switch with a single dash however it was typed. Parsing stops at the first plain
  // word, so in the last row "--apply" after "plain" is neither applied nor reported.
  const Case cases[] = {
      {{}, false, false, false, ""},
      {{"--apply"}, true, false, false, ""},
      {{"-check"}, false, true, false, ""},
      {{"-apply=false", "--check=true"}, false, true, false, ""},
      {{"--apply", "--check"}, true, true, false, ""},
      {{"-h"}, false, false, true, ""},
      {{"--help"}, false, false, true, ""},
      {{"--verbose"}, false, false, false, "flag provided but not defined: -verbose"},
      {{"--apply=maybe"}, false, false, false, "invalid boolean value \"maybe\" for -apply: parse error"},
      {{"plain", "--apply"}, false, false, false, ""},
  };
  for (const Case& c : cases) {
    const UpdaterSwitches switches = ParseUpdaterSwitches(c.args);
    EXPECT_EQ(switches.apply, c.apply);
    EXPECT_EQ(switches.check, c.check);
    EXPECT_EQ(switches.help, c.help);
    EXPECT_EQ(switches.error, c.error);
  }
  // The guard's process identifier (internal use).
  EXPECT_EQ(ParseUpdaterSwitches({"--service-guard=4321"}).service_guard, 4321);
  // The guard needs a whole positive number: no value, zero, trailing letters and a negative are
  // each refused with the same kind of message, so a bad identifier cannot pass for a usable one.
  for (const char* bad :
       {"--service-guard", "--service-guard=0", "--service-guard=12x", "-service-guard=-3"}) {
    EXPECT_NE(ParseUpdaterSwitches({bad}).error.find("for -service-guard: parse error"), std::string::npos)
        << bad;
  }
  // The guard switch is accepted but not listed here, and the text is compared in full, so any
  // change to the wording or spacing shows up.
  EXPECT_EQ(UpdaterUsage(),
            "Brenvault Updater\n  --apply   Apply pending update (internal use)\n"
            "  --check   Check for updates and apply if found (scheduled task)\n");
}

// Members are declared in the order they depend on each other: the store needs the folder and the
// logger, and the client needs the store, the logger and the fake HTTP client. Reordering them
// would hand over objects that are not yet constructed.
class CheckerTest : public ::testing::Test {
 protected:
  testing::TempDir data_;
  // Kept apart from the store's data folder: the updater's state, pending command, lock file and
  // package marker live here.
  testing::TempDir install_;
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  Logger logger_ = testing::CapturingLogger(log_);
  Store store_{logger_, StoreOptions{data_.path(),
                                     platform::DataProtectorForMachine("m"),
                                     "https://cloud.test/api/v1",
                                     nullptr,
                                     {},
                                     false}};
  std::shared_ptr<testing::FakeHttpClient> http_ = std::make_shared<testing::FakeHttpClient>();
  api::Client client_{store_, logger_, http_};
  // No test advances this clock, so a recorded check time can be compared for equality and file
  // names built from the time are predictable.
  ManualScheduler clock_{SystemTime(std::chrono::seconds(1765800000))};
  update::ReleaseTrust trust_ = testing::TestReleaseTrust();
  // One entry per start attempt, with the program path first and its arguments after it.
  std::vector<std::vector<std::string>> started_;

  // The manifest as the release pipeline signs it, valid at the fake clock's time.
  std::string Signed(std::string_view text) {
    auto manifest = DecodeManifest(text);
    // ASSERT_TRUE cannot be used here because it returns without a value, and this helper returns
    // a string.
    EXPECT_TRUE(manifest.ok());
    // Signing changes the decoded manifest in place, so the answer is encoded again from it and
    // not taken from the input text. Unknown members such as "extra" are lost on the way.
    testing::SignRelease(*manifest, clock_.Now());
    return EncodeManifest(*manifest).value_or("");
  }

  Checker MakeChecker(Status start_result = Ok()) {
    CheckerOptions options;
    // The options hold the address of a fixture member, and the start callback below captures
    // this, so a checker must not outlive its fixture.
    options.trust = &trust_;
    options.install_folder = install_.path();
    options.clock = clock_.AsClock();
    options.default_update_base_url = "https://cloud.test/api/v1";
    // The result is captured by value because the callback runs after MakeChecker has returned.
    // The attempt is recorded before the result is given back, so a failing start is counted too.
    options.start_program = [this, start_result](const std::string& path,
                                                 const std::vector<std::string>& args) {
      std::vector<std::string> line{path};
      line.insert(line.end(), args.begin(), args.end());
      started_.push_back(line);
      return start_result;
    };
    return Checker(client_, logger_, options);
  }
};

TEST_F(CheckerTest, SameVersionRecordsTheCheckOnly) {
  store_.SetConnectorCredentials("con", "key", "secret");
  // This answer is unsigned and still succeeds: 1.0.4 is not newer than the installed version, so
  // the check ends before a signature is demanded.
  http_->Answer(200, R"({"version":"v1.0.4","components":{}})");
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_EQ(http_->requests.at(0).method, "GET");
  EXPECT_EQ(http_->requests.at(0).url, "https://cloud.test/api/v1/updates/manifest");
  EXPECT_NE(http_->Header(0, "X-Signature"), "<absent>");
  EXPECT_EQ(log_->Count("No updates available"), 1U);
  EXPECT_TRUE(started_.empty());
  // The zero time is passed as "now" on purpose. If the check had written no file, the defaults
  // would carry that zero time as the last check, and the comparison with the clock below would
  // fail.
  auto saved = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->current_version, "1.0.4");
  EXPECT_EQ(saved->channel, "stable");
  EXPECT_EQ(saved->last_check, clock_.Now());
  EXPECT_FALSE(platform::PathExists(install_.File("pending-update.json")));
}

TEST_F(CheckerTest, NewerVersionLeavesTheCommandAndStartsTheUpdater) {
  store_.SetConnectorCredentials("con", "key", "secret");
  WriteFile(install_.File("pending-update.json"), "an older attempt, replaced whole");
  http_->Answer(200, Signed(kManifest));
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_EQ(log_->Count(R"("msg":"New version available","new":"1.1.0","current":"1.0.4")"), 1U);
  // Decoding succeeds only if the earlier text is completely gone, since any remainder of it would
  // break the JSON.
  auto command = DecodeUpdateCommand(ReadFileOrEmpty(install_.File("pending-update.json")));
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command->current_version, "1.0.4");
  EXPECT_EQ(command->manifest.components.service.url, "https://dl.test/s");
  ASSERT_EQ(started_.size(), 1U);
  // Only "--apply" goes on the command line; the manifest and the current version reach the
  // updater through pending-update.json, which is why the file must be written before the start.
  EXPECT_EQ(started_[0], (std::vector<std::string>{install_.File("updater"), "--apply"}));
  EXPECT_FALSE(platform::PathExists(install_.File("updater.json"))) << "the check leaves the state alone";
}

// A release whose service did not run here is not handed over again (each try stops the service),
// and no second updater starts while one holds the update lock; a newer release goes ahead.
TEST_F(CheckerTest, NoHandOverOfARolledBackReleaseOrDuringAnUpdate) {
  store_.SetConnectorCredentials("con", "key", "secret");
  WriteFile(install_.File("updater.json"), R"({"current_version":"1.0.4","failed_version":"1.1.0"})");
  http_->Answer(200, Signed(kManifest));
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(log_->Count("Release was rolled back here because its service did not run"), 1U);
  auto saved = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
  ASSERT_TRUE(saved.ok());
  // Recording the check time must keep the failed version. If the save dropped it, the next check
  // would hand the same release over again.
  EXPECT_EQ(saved->failed_version, "1.1.0");
  EXPECT_EQ(saved->last_check, clock_.Now());

  // The failed version is now 1.0.9, not the offered 1.1.0, so only the lock can hold back the
  // next check.
  WriteFile(install_.File("updater.json"), R"({"current_version":"1.0.4","failed_version":"1.0.9"})");
  {
    // The lock is held by this same process and must still keep the checker out. The inner block
    // ends its life, which lets the last check of this test go ahead.
    auto held = platform::FileLock::TryAcquire(install_.File("updater.lock"));
    ASSERT_TRUE(held.ok());
    http_->Answer(200, Signed(kManifest));
    ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(log_->Count("An update is being applied; not starting another"), 1U);
  }
  http_->Answer(200, Signed(kManifest));
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_EQ(started_.size(), 1U);
}

// dpkg owns a package's programs: the newer release is noted for the status, nothing is swapped.
TEST_F(CheckerTest, PackageManagedInstallNotesTheNewerReleaseAndHandsNothingOver) {
  store_.SetConnectorCredentials("con", "key", "secret");
  // This marker in the install folder is what turns the install into a package-managed one.
  WriteFile(install_.File("installed-by-package"), "apt");
  http_->Answer(200, Signed(kManifest));
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(platform::PathExists(install_.File("pending-update.json")));
  auto saved = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
  ASSERT_TRUE(saved.ok());
  // The offered version is only noted. The current version stays at 1.0.4, because nothing has
  // been installed yet.
  EXPECT_EQ(saved->available_version, "1.1.0");
  EXPECT_EQ(saved->current_version, "1.0.4");
  EXPECT_EQ(log_->Count("This install takes its updates from the package manager"), 1U);
  EXPECT_EQ(MakeChecker().Releases().package_update, std::optional<std::string>("1.1.0")) << "for the status";

  // Once the package manager installed it, the note goes.
  http_->Answer(200, R"({"version":"v1.0.4","components":{}})");
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  saved = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
  ASSERT_TRUE(saved.ok());
  // An empty text in the state file means no note, and Releases reports that as an absent value.
  EXPECT_EQ(saved->available_version, "");
  EXPECT_EQ(MakeChecker().Releases().package_update, std::nullopt);
}

// Where code comes from is the administrators' choice ("updater.json" in the install folder), never
// the API base URL of config.json, which every connector user can change.
TEST_F(CheckerTest, ManifestComesOnlyFromTheUpdateOrigin) {
  struct Case {
    const char* name;
    const char* state;  // updater.json, or nullptr for none
    const char* manifest;
    const char* asked;  // the manifest address, or "" when nothing may be asked
    bool hands_over;
  };
  // Swaps the first download address, 17 characters long, for a plain http one and leaves the
  // app's https address alone, so one bad download is enough to refuse the release. The string
  // needs a name because the case below keeps only a pointer into it.
  const std::string http_download = std::string(kManifest).replace(
      std::string(kManifest).find("https://dl.test/s"), 17, "http://dl.test/s");
  // Plain http is accepted as an origin for the loopback address but refused for another host, and
  // then before anything is sent. Downloads may lie on another host than the origin, as dl.test
  // does, as long as they use https.
  const Case cases[] = {
      {"the built-in origin, not the store's", nullptr, kManifest,
       "https://cloud.test/api/v1/updates/manifest", true},
      {"an administrator's origin",
       R"({"current_version":"1.0.4","update_base_url":"http://127.0.0.1:4321/api/v1"})", kManifest,
       "http://127.0.0.1:4321/api/v1/updates/manifest", true},
      {"a plain http download off the origin", nullptr, http_download.c_str(),
       "https://cloud.test/api/v1/updates/manifest", false},
      {"plain http away from this machine",  // last: its answer is never taken
       R"({"current_version":"1.0.4","update_base_url":"http://cloud.test/api/v1"})", kManifest, "", false},
  };
  store_.SetConnectorCredentials("con", "key", "secret");
  // Points the store's own API address somewhere else, so a checker that used it would show up in
  // the requested address.
  store_.SetAll(nlohmann::json{{"apiBaseUrl", "http://127.0.0.1:9/api/v1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a state file with its own origin, and the nullptr cases need
    // none at all.
    std::filesystem::remove(install_.File("updater.json"));
    if (c.state != nullptr) WriteFile(install_.File("updater.json"), c.state);
    http_->Answer(200, Signed(c.manifest));
    started_.clear();
    // The fake client keeps the requests of all cases, so each case counts from where the previous
    // one ended.
    const size_t sent = http_->requests.size();
    // A refusal over the origin or a download address is returned as an error, unlike the missing
    // signature in the next test, where the check itself succeeds.
    EXPECT_EQ(MakeChecker().CheckAndApply().ok(), c.hands_over);
    if (*c.asked == 0) {
      EXPECT_EQ(http_->requests.size(), sent);
    } else {
      ASSERT_EQ(http_->requests.size(), sent + 1);
      EXPECT_EQ(http_->requests.back().url, c.asked);
    }
    EXPECT_EQ(started_.size(), c.hands_over ? 1U : 0U);
  }
}

// An offered release the check cannot verify is not handed over; why is logged and kept for status.
TEST_F(CheckerTest, AnUnsignedReleaseIsRefusedAndWhyIsKept) {
  store_.SetConnectorCredentials("con", "key", "secret");
  // Sent as it stands, without going through Signed.
  http_->Answer(200, kManifest);
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(platform::PathExists(install_.File("pending-update.json")));
  EXPECT_EQ(
      log_->Count(
          R"("msg":"Refused the offered release","version":"1.1.0","reason":"the manifest is not signed")"),
      1U);
  auto saved = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
  ASSERT_TRUE(saved.ok());
  // The stored text is the version, a colon and the same reason as in the log, ready to be shown
  // as one line.
  EXPECT_EQ(saved->refused_release, "1.1.0: the manifest is not signed");
  EXPECT_EQ(MakeChecker().Releases().refused_release, saved->refused_release) << "for the status";
  EXPECT_EQ(MakeChecker().Releases().package_update, std::nullopt) << "not installed by a package";

  // A refusal does not stick to the version: the same 1.1.0 is accepted once signed, whereas a
  // failed_version blocks its release until a different one is offered.
  http_->Answer(200, Signed(kManifest));
  ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
  EXPECT_EQ(started_.size(), 1U) << "a signed one goes ahead";
}

// A manifest is small: an endless answer is cut off, not held, and nothing is handed over.
TEST_F(CheckerTest, AnOversizedManifestIsRefused) {
  store_.SetConnectorCredentials("con", "key", "secret");
  // The filler is 2 << 20, or 2097152 characters, twice the limit of 1048576. The JSON is complete
  // and well formed, so the error text checked below must come from the length and not from
  // parsing.
  http_->Answer(200, std::string(R"({"version":"9.0.0","changelog":")") + std::string(2 << 20, 'x') + "\"}");
  const Status checked = MakeChecker().CheckAndApply();
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().Text().find("the answer is longer than 1048576 bytes"), std::string::npos)
      << checked.error().Text();
  EXPECT_TRUE(started_.empty());
}

TEST_F(CheckerTest, FailuresAreLoggedAndReturned) {
  // Unpaired: nothing is sent.
  EXPECT_FALSE(MakeChecker().CheckAndApply().ok());
  EXPECT_TRUE(http_->requests.empty());
  EXPECT_EQ(log_->Count("Failed to fetch manifest via signed request"), 1U);
  // The quotes around the whole message matter: without the closing one, the search would also
  // match the longer "via signed request" line counted above.
  EXPECT_EQ(log_->Count(R"("msg":"Failed to fetch manifest")"), 1U);

  store_.SetConnectorCredentials("con", "key", "secret");
  // The request succeeds this time, but the release date does not decode, which raises the same
  // general message and brings its count to two.
  http_->Answer(200, R"({"version":"9.0.0","release_date":"yesterday"})");
  EXPECT_FALSE(MakeChecker().CheckAndApply().ok());
  EXPECT_EQ(log_->Count(R"("msg":"Failed to fetch manifest")"), 2U);
  EXPECT_TRUE(started_.empty());

  http_->Answer(200, Signed(kManifest));
  // The command file is written before the start is tried, so a failed start is reported while the
  // file remains.
  const Status failed = MakeChecker(Error("no such program")).CheckAndApply();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(log_->Count("Failed to start updater"), 1U);
  EXPECT_TRUE(platform::PathExists(install_.File("pending-update.json"))) << "the command stays";

  // A state file that cannot be opened as one (here a link) is not repaired but refused.
  WriteFile(install_.File("elsewhere.json"), R"({"current_version":"1.0.4"})");
  // symlink fails if the name is already taken, so this also relies on the failed checks above
  // having left no updater.json. The target holds valid state, which leaves the link itself as the
  // reason for the refusal.
  ASSERT_EQ(::symlink(install_.File("elsewhere.json").c_str(), install_.File("updater.json").c_str()), 0);
  const size_t sent = http_->requests.size();
  EXPECT_FALSE(MakeChecker().CheckAndApply().ok());
  EXPECT_EQ(log_->Count("Failed to load updater config"), 1U);
  EXPECT_EQ(http_->requests.size(), sent) << "nothing is fetched";
}

// Unreadable content would otherwise block every check for good.
TEST_F(CheckerTest, UnreadableStateIsKeptAsideAndTheCheckGoesOn) {
  store_.SetConnectorCredentials("con", "key", "secret");
  // Four ways to be unreadable: not JSON, a member of the wrong type, a top level that is not an
  // object, and an empty file.
  const char* bad_states[] = {"not json", R"({"current_version":7})", "[]", ""};
  for (const char* bad : bad_states) {
    SCOPED_TRACE(bad);
    WriteFile(install_.File("updater.json"), bad);
    http_->Answer(200, R"({"version":"v1.0.4","components":{}})");
    ASSERT_TRUE(MakeChecker().CheckAndApply().ok());
    // The clock stands still, so all four rounds use the same name for the copy, and each must
    // replace the one before it.
    EXPECT_EQ(ReadFileOrEmpty(install_.File("updater.json.corrupt-" + CompactUtcStamp(clock_.Now()))), bad);
    auto saved = LoadUpdaterConfig(install_.File("updater.json"), SystemTime{});
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    EXPECT_EQ(saved->current_version, "1.0.4");
    // With the state back at its defaults, the request goes to the built-in origin.
    EXPECT_EQ(http_->requests.back().url, "https://cloud.test/api/v1/updates/manifest");
  }
  EXPECT_EQ(log_->Count("Updater state unreadable; starting from defaults"), std::size(bad_states));
}

}  // namespace
}  // namespace brenvault::update
