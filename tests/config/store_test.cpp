/*
 * Runs the config store against real files in temporary folders and judges it by its getters, its
 * log lines and the bytes it leaves on disk. A store loads config.json in its constructor and
 * saves as part of each setter, so a test plants a file or calls a setter, then reads the file
 * directly or through a fresh store. Building a second store on the same folder plays a restart,
 * or a second program sharing the file. Secrets pass through a protector tied to a machine name,
 * and the administrators' settings and secrets go to files of their own. The later tests cover
 * file modes, failed saves and concurrent access.
 */
#include "config/store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "config/settings_table.h"
#include "core/base64.h"
#include "core/scheduler.h"
#include "platform/files.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using nlohmann::json;

class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Shared by the stores MakeStore builds, so a count taken late in a test adds up the lines of
  // all of them.
  std::shared_ptr<testing::CapturingSink> log_ = std::make_shared<testing::CapturingSink>();
  // Bound to a made-up machine name, so a protector made with another name can play a foreign
  // computer within one process.
  std::shared_ptr<const platform::DataProtector> machine_ = platform::DataProtectorForMachine("this-machine");

  // Each call loads the folder's config.json anew and shares no memory with earlier stores except
  // the log and the protector. A null protector stands for machine_.
  std::unique_ptr<Store> MakeStore(std::shared_ptr<const platform::DataProtector> protector = nullptr) {
    StoreOptions options;
    options.data_dir = dir_.path();
    options.protector = protector ? protector : machine_;
    options.api_base_url = "https://cloud.test/api/v1";
    options.clock = ManualScheduler(SystemTime(std::chrono::seconds(1800000000))).AsClock();
    return std::make_unique<Store>(testing::CapturingLogger(log_), std::move(options));
  }
  std::string FileText() { return testing::ReadFileOrEmpty(dir_.File("config.json")); }
  // Parsing throws on text that is not JSON, so a missing or broken file fails the test at this
  // call instead of yielding an empty object.
  json FileJson() { return json::parse(FileText()); }
  void WriteConfig(const std::string& text) { testing::WriteFile(dir_.File("config.json"), text); }
  std::string Protected(const std::string& plain) {
    return Base64Encode(machine_->Protect(plain).value_or(""));
  }
};

TEST_F(StoreTest, NoFileCreatesTheDefaultsByteForByte) {
  auto store = MakeStore();
  // The id differs from run to run, so only its shape is checked, a dash and six capitals or
  // digits at the end, and its value is then spliced into the expected text.
  const std::string id = store->GetConnectorID();
  EXPECT_TRUE(std::regex_match(id, std::regex(".*-[A-Z0-9]{6}"))) << id;
  // Pins key order, two-space indent, null for unset values and the missing newline at the end. A
  // new setting that is written by default has to be added here.
  EXPECT_EQ(FileText(),
            "{\n"
            "  \"tallyHost\": \"127.0.0.1\",\n"
            "  \"tallyPort\": 9000,\n"
            "  \"apiBaseUrl\": \"https://cloud.test/api/v1\",\n"
            "  \"authToken\": null,\n"
            "  \"userId\": null,\n"
            "  \"userName\": null,\n"
            "  \"userPhone\": null,\n"
            "  \"autoSync\": true,\n"
            "  \"syncIntervalMinutes\": 30,\n"
            "  \"connectorId\": \"" +
                id +
                "\",\n"
                "  \"lastSyncAt\": null,\n"
                "  \"lastSyncStatus\": \"never\",\n"
                "  \"fingerprint\": null,\n"
                "  \"apiKey\": null,\n"
                "  \"apiSecret\": null,\n"
                "  \"s3UseSSL\": false\n"
                "}");
  // A first start without a file is normal and must not be logged as a failed read.
  EXPECT_EQ(log_->Count("Failed to read config file"), 0u);
  EXPECT_EQ(log_->Count("\"msg\":\"Config loaded\""), 1u);
}

// Once a file exists, a missing key is not the same as a fresh install: autoSync reads false and
// the sync status reads empty, though the defaults written for a new file are true and "never".
// Host, port, URL, id and interval alone treat zero or empty as unset and take their default.
TEST_F(StoreTest, ZeroValuesOnlyFallBackForHostPortURLIDAndInterval) {
  WriteConfig(R"({"tallyPort": 0, "tallyHost": ""})");
  auto store = MakeStore();
  EXPECT_EQ(store->GetTallyHost(), "127.0.0.1");
  EXPECT_EQ(store->GetTallyPort(), 9000);
  EXPECT_EQ(store->GetSyncIntervalMinutes(), 30);
  EXPECT_EQ(store->GetAPIBaseURL(), "https://cloud.test/api/v1");
  EXPECT_FALSE(store->GetAutoSync());
  EXPECT_EQ(store->GetLastSyncStatus(), "");
  EXPECT_FALSE(store->GetAll().s3_use_ssl);
}

TEST_F(StoreTest, AFileWithoutConnectorIDGetsANewOneOnEveryLoadUntilSaved) {
  WriteConfig(R"({"tallyHost": "10.0.0.5"})");
  auto store = MakeStore();
  const std::string first = store->GetConnectorID();
  // Loading makes up an id in memory without writing it, so the next load finds none in the file
  // and makes up another.
  store->Reload();
  EXPECT_NE(store->GetConnectorID(), first);
  // Saving any key writes the whole config, the made-up id included, and from then on reloads
  // return that id.
  store->SetLastSyncStatus("success");
  const std::string saved = store->GetConnectorID();
  store->Reload();
  EXPECT_EQ(store->GetConnectorID(), saved);
  EXPECT_EQ(store->GetTallyHost(), "10.0.0.5");
}

TEST_F(StoreTest, CredentialsAreProtectedOnDiskAndReadBackByTheSameMachine) {
  {
    auto store = MakeStore();
    store->SetConnectorCredentials("conn-1", "key-1", "secret-1");
    store->SetAll(json{{"authToken", "token-1"}, {"s3SecretKey", "s3-secret"}});
  }
  const json file = FileJson();
  for (const auto& [key, plain] :
       {std::pair{"apiKey", "key-1"}, {"apiSecret", "secret-1"}, {"authToken", "token-1"}}) {
    ASSERT_TRUE(file[key].is_string()) << key;
    // Searches the whole file, so a clear copy under some other key would be caught too.
    EXPECT_EQ(FileText().find(plain), std::string::npos) << key;
    // A failed decode or decryption becomes an empty string, which cannot equal the expected text,
    // so it shows up as a mismatch and not as a crash.
    EXPECT_EQ(machine_->Unprotect(Base64Decode(file[key].get<std::string>()).value_or("")).value_or(""),
              plain);
  }
  EXPECT_FALSE(file.contains("s3SecretKey"))
      << "the administrators' secret is not the connector users' to read";
  auto reloaded = MakeStore();
  EXPECT_EQ(reloaded->GetConnectorID(), "conn-1");
  EXPECT_EQ(reloaded->GetAPIKey(), "key-1");
  EXPECT_EQ(reloaded->GetAPISecret(), "secret-1");
  EXPECT_EQ(reloaded->GetAll().auth_token, "token-1");
  // The value is absent from config.json yet still comes back, because the store merges it in from
  // the administrators' file.
  EXPECT_EQ(reloaded->GetAll().s3_secret_key, "s3-secret");
  EXPECT_TRUE(reloaded->IsPaired());
  EXPECT_EQ(log_->Count("Connector credentials saved"), 1u);
}

// Protection follows the table: whatever it marks secret, in config.json and in the administrators'
// file alike, so a secret row added later is never written in clear.
TEST_F(StoreTest, EverySecretOfTheTableIsProtectedOnDisk) {
  json values = json::object();
  for (const Setting& setting : Settings()) {
    // The prefix sets the value apart from its key: "apiKey" appears in the file as a name,
    // whereas "plain-apiKey" could appear only if the value were written in clear.
    if (setting.secret) values[std::string(setting.key)] = "plain-" + std::string(setting.key);
  }
  std::string admin_path;
  {
    auto store = MakeStore();
    store->SetAll(values);
    admin_path = store->AdministratorsSettingsPath();
  }
  const std::string on_disk = FileText() + testing::ReadFileOrEmpty(admin_path);
  // This text carries the secrets in clear, which lets one loop compare every value without a
  // getter for each setting.
  const json read_back = json::parse(ConnectorConfigFileText(MakeStore()->GetAll()));
  for (const auto& [key, plain] : values.items()) {
    EXPECT_EQ(on_disk.find(plain.get<std::string>()), std::string::npos) << key;
    // The null default turns a secret that was lost on the way into a mismatch against its plain
    // text.
    EXPECT_EQ(read_back.value(key, json()), plain) << key;
  }
}

// The administrators' secrets live in a file only they may read, never in the settings file everyone
// reads nor in config.json; one an earlier release left in the settings file moves at the next save.
TEST_F(StoreTest, TheAdministratorsSecretsAreReadableByThemAlone) {
  std::string admin_path;
  {
    auto store = MakeStore();
    store->SetAll(json{{"s3SecretKey", "s3-secret"}, {"s3Bucket", "books"}});
    admin_path = store->AdministratorsSettingsPath();
  }
  // The secrets file sits beside the settings file in the administrators' folder, so its path is
  // derived from the one the store reports.
  const std::string secrets_path =
      (std::filesystem::path(admin_path).parent_path() / "secrets.json").string();
  const json settings = json::parse(testing::ReadFileOrEmpty(admin_path));
  EXPECT_EQ(settings.value("s3Bucket", ""), "books");
  EXPECT_FALSE(settings.contains("s3SecretKey"));
  EXPECT_FALSE(FileJson().contains("s3SecretKey"));
  const json secrets = json::parse(testing::ReadFileOrEmpty(secrets_path));
  ASSERT_TRUE(secrets["s3SecretKey"].is_string());
  EXPECT_EQ(testing::ReadFileOrEmpty(secrets_path).find("s3-secret"), std::string::npos) << "protected";
#ifndef _WIN32  // Windows gives it an access list of SYSTEM and Administrators instead
  // The mask drops the setuid, setgid and sticky bits; what remains must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(secrets_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_EQ(MakeStore()->GetAll().s3_secret_key, "s3-secret");

  // As an earlier release wrote it: the secret in the settings file everyone reads.
  json legacy = settings;
  // The value is moved in its protected form, so the store can decrypt it from either file.
  legacy["s3SecretKey"] = secrets["s3SecretKey"];
  testing::WriteFile(admin_path, legacy.dump());
  // With the secrets file gone, the settings file is the only place the secret can still be read
  // from.
  std::filesystem::remove(secrets_path);
  auto store = MakeStore();
  EXPECT_EQ(store->GetAll().s3_secret_key, "s3-secret");
  // The status has nothing to do with the secret: any save is enough to move it to the secrets
  // file and strip it from the settings file.
  store->SetLastSyncStatus("success");
  EXPECT_FALSE(json::parse(testing::ReadFileOrEmpty(admin_path)).contains("s3SecretKey"));
  EXPECT_TRUE(json::parse(testing::ReadFileOrEmpty(secrets_path))["s3SecretKey"].is_string());
  EXPECT_EQ(MakeStore()->GetAll().s3_secret_key, "s3-secret");
  EXPECT_EQ(log_->Count("Ignored a setting in config.json"), 0u);
}

#ifndef _WIN32  // on Windows the installer gives the install folder its access
// The administrators' settings count only from a folder nobody else can have made or write.
TEST_F(StoreTest, AnAdministratorsFolderOthersCanWriteIsRefused) {
  std::string admin_path;
  {
    auto store = MakeStore();
    store->SetAll(json{{"apiBaseUrl", "https://cloud.example/api/v1"}});
    admin_path = store->AdministratorsSettingsPath();
    // Shows that the folder is accepted as created, so the refusal below can come only from the
    // permission change.
    EXPECT_EQ(store->GetAPIBaseURL(), "https://cloud.example/api/v1");
  }
  const auto folder = std::filesystem::path(admin_path).parent_path();
  // Write access for others on the folder alone is enough; the settings file inside keeps its own
  // mode and contents.
  std::filesystem::permissions(folder, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  auto store = MakeStore();
  EXPECT_NE(store->GetAPIBaseURL(), "https://cloud.example/api/v1");
  EXPECT_EQ(log_->Count("Administrators' folder refused; their defaults apply"), 1u);
  std::filesystem::permissions(folder, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  // The refusal left the file untouched: once the folder is closed again, the same setting counts
  // without being saved anew.
  EXPECT_EQ(MakeStore()->GetAPIBaseURL(), "https://cloud.example/api/v1");
}
#endif

TEST_F(StoreTest, NullAndEmptyCredentialMarkersStayExactlyAsStored) {
  WriteConfig(R"({"connectorId": "c", "apiKey": "null", "apiSecret": "", "authToken": "plain-token"})");
  auto store = MakeStore();
  EXPECT_EQ(store->GetAPIKey(), "null");
  EXPECT_EQ(store->GetAPISecret(), "");
  EXPECT_FALSE(store->IsPaired());
  EXPECT_EQ(store->GetAll().auth_token, "plain-token");  // unprotected text stays readable
  // Saving an unrelated key rewrites the credentials as well, which shows how each kind of stored
  // value is treated on the way out.
  store->SetLastSyncStatus("error");
  const json file = FileJson();
  // The text "null" and the empty string are written back as they are; protecting them would turn
  // a marker for no credential into what looks like a real one.
  EXPECT_EQ(file["apiKey"], "null");
  EXPECT_EQ(file["apiSecret"], "");
  EXPECT_NE(file["authToken"], "plain-token");  // the next save protects it
}

TEST_F(StoreTest, ACredentialFromAnotherMachineIsDroppedButAcopyOfTheFileIsKept) {
  const auto other = platform::DataProtectorForMachine("other-machine");
  const std::string foreign = Base64Encode(other->Protect("their-secret").value_or(""));
  // The full text is kept so that the copy made later can be compared byte for byte.
  const std::string original = R"({"connectorId": "c", "apiKey": ")" + foreign + R"(", "apiSecret": ")" +
                               foreign + R"(", "companyMappings": {"Acme": "co-1"}})";
  WriteConfig(original);
  auto store = MakeStore();
  EXPECT_FALSE(store->IsPaired());
  EXPECT_EQ(store->GetAPIKey(), "");
  // One line for each credential, apiKey and apiSecret; one that fails does not stop the other
  // from being tried.
  EXPECT_EQ(log_->Count("Decryption failed, resetting credential"), 2u);
  EXPECT_EQ(log_->Count("\"field\":\"ApiSecret\""), 1u);
  // Only the credentials are dropped. The rest of the file, such as the company mappings, is still
  // loaded.
  EXPECT_EQ(store->GetCachedCompanyID("Acme"), "co-1");

  store->SetLastSyncStatus("error");
  // The save replaces the foreign credential with null, so after this point the copy is the only
  // place where it survives.
  EXPECT_TRUE(FileJson()["apiSecret"].is_null());
  size_t copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("config.json.undecryptable-")) {
      ++copies;
      EXPECT_EQ(testing::ReadFileOrEmpty(entry.path().string()), original);
    }
  }
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(
      log_->Count("Kept a copy of the config file; its credentials cannot be decrypted on this machine"), 1u);
  store->Reload();  // the file is fine now; no second copy
}

TEST_F(StoreTest, BadBase64IsAnInvalidBase64Failure) {
  // A percent sign is not in the base64 alphabet, so the value fails at decoding, before any
  // decryption is tried.
  WriteConfig(R"({"connectorId": "c", "apiSecret": "%%%"})");
  auto store = MakeStore();
  EXPECT_FALSE(store->IsPaired());
  EXPECT_EQ(log_->Count("invalid base64: "), 1u);
}

TEST_F(StoreTest, AnUnparsableFileIsMovedAsideAndReplacedByDefaults) {
  // Four ways to be unreadable: broken syntax, a known key of the wrong JSON type, a root that is
  // not an object, and an empty file. A wrong type in the file condemns all of it, whereas SetAll
  // merely skips such a value.
  const std::vector<std::string> bad_files = {"{not json", R"({"tallyPort": "9001"})", "[1,2]", ""};
  for (const std::string& bad : bad_files) {
    // Each round has its own folder and sink, so the counts start at zero and the file moved
    // aside, whose name carries the fixed clock's time, meets no namesake.
    testing::TempDir dir;
    testing::WriteFile(dir.File("config.json"), bad);
    StoreOptions options;
    options.data_dir = dir.path();
    options.protector = machine_;
    options.clock = ManualScheduler(SystemTime(std::chrono::seconds(1800000000))).AsClock();
    auto sink = std::make_shared<testing::CapturingSink>();
    Store store(testing::CapturingLogger(sink), options);
    EXPECT_EQ(store.GetTallyPort(), 9000) << bad;
    EXPECT_EQ(sink->Count("Failed to parse config file"), 1u) << bad;
    EXPECT_EQ(sink->Count("Moved the unreadable config file aside; starting from defaults"), 1u) << bad;
    // The name holds the clock's time in UTC: 1800000000 seconds after the epoch is 2027-01-15
    // 08:00:00.
    EXPECT_EQ(testing::ReadFileOrEmpty(dir.File("config.json.corrupt-20270115T080000Z")), bad);
    // The constructor has already written the defaults; no setter was called.
    EXPECT_EQ(json::parse(testing::ReadFileOrEmpty(dir.File("config.json")))["tallyPort"], 9000);
  }
}

#ifndef _WIN32
// config.json swapped for a link or a special file by a member of the group: the store reads none of
// them, copies nothing of a link's target, and its next save replaces the link, not the target.
TEST_F(StoreTest, ALinkOrSpecialFileAtTheConfigsNameIsNeitherReadNorCopied) {
  testing::TempDir elsewhere;
  testing::WriteFile(elsewhere.File("secret"), "root's own secret");
  // A link to a readable file, a link to a device that never ends, and a FIFO whose plain open
  // would wait for a writer. An ASSERT inside a lambda returns from that lambda alone, and needs
  // it to return void.
  const std::vector<std::function<void(const std::string&)>> plants = {
      [&](const std::string& path) {
        ASSERT_EQ(::symlink(elsewhere.File("secret").c_str(), path.c_str()), 0);
      },
      [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
      [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
  };
  for (const auto& plant : plants) {
    testing::TempDir dir;
    plant(dir.File("config.json"));
    StoreOptions options;
    options.data_dir = dir.path();
    options.protector = machine_;
    auto sink = std::make_shared<testing::CapturingSink>();
    Store store(testing::CapturingLogger(sink), options);  // a FIFO would hang here
    EXPECT_EQ(store.GetTallyPort(), 9000);
    EXPECT_EQ(sink->Count("Failed to read config file"), 1u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      // An unparsable file is moved aside under a "corrupt" name; doing that here would carry the
      // link, or what it points to, into the data folder.
      EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos) << entry.path();
    }
    // symlink_status does not follow links, so this holds only if the name itself is now a plain
    // file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.File("config.json"))));
    EXPECT_EQ(testing::ReadFileOrEmpty(elsewhere.File("secret")), "root's own secret");
  }
}
#endif  // _WIN32

TEST_F(StoreTest, SetAllMergesWithTypeRules) {
  auto store = MakeStore();
  // Gives the merge at the end something to lose: co-1 and both mappings must outlive a second
  // SetAll that does not mention them.
  store->SetAll(json{{"companies", {{"co-1", {{"initialSyncComplete", true}, {"lastVoucherAlterId", 5}}}}},
                     {"companyMappings", {{"Acme", "co-1"}, {"Beta", "co-2"}}}});
  store->SetAPIKey("key");
  struct Case {
    json values;
    int64_t port;
    std::string host;
  };
  // The cases build on each other: 9002 from the third row stays the expected port to the end.
  // 9002.0 is whole and accepted, while 9003.5, null and 1e30, which is beyond 64 bits, leave the
  // port alone. A bad value is skipped by itself, so the host in the same call still changes.
  const std::vector<Case> cases = {
      {json{{"tallyPort", "9001"}}, 9000, "127.0.0.1"},
      {json{{"tallyPort", 9001}}, 9001, "127.0.0.1"},
      {json{{"tallyPort", 9002.0}, {"tallyHost", "tally.lan"}}, 9002, "tally.lan"},
      {json{{"tallyPort", 9003.5}, {"tallyHost", "other"}}, 9002, "other"},
      {json{{"tallyPort", nullptr}, {"tallyHost", nullptr}}, 9002, "other"},
      {json{{"tallyPort", 1e30}, {"unknownKey", 1}, {"tallyHost", 7}}, 9002, "other"},
  };
  for (const Case& c : cases) {
    store->SetAll(c.values);
    EXPECT_EQ(store->GetTallyPort(), c.port) << c.values.dump();
    EXPECT_EQ(store->GetTallyHost(), c.host) << c.values.dump();
  }

  // Null does not clear a credential here and "no" is not a boolean, so both keep their old values
  // while the interval beside them is applied.
  store->SetAll(json{{"apiKey", nullptr}, {"autoSync", "no"}, {"syncIntervalMinutes", 15}});
  EXPECT_EQ(store->GetAPIKey(), "key");
  EXPECT_TRUE(store->GetAutoSync());
  EXPECT_EQ(store->GetSyncIntervalMinutes(), 15);

  // Maps merge entry by entry: co-2 joins co-1, and Gamma joins Acme and Beta. The number under
  // "Bad" is skipped without costing Gamma its place.
  store->SetAll(json{{"companies", {{"co-2", {{"initialSyncComplete", true}}}}},
                     {"companyMappings", {{"Gamma", "co-3"}, {"Bad", 5}}}});
  EXPECT_TRUE(store->IsInitialSyncComplete("co-1"));
  EXPECT_EQ(store->GetCompanyLastVoucherAlterID("co-1"), 5);
  EXPECT_TRUE(store->IsInitialSyncComplete("co-2"));
  EXPECT_EQ(store->GetCachedCompanyID("Beta"), "co-2");
  EXPECT_EQ(store->GetCachedCompanyID("Gamma"), "co-3");
  EXPECT_EQ(store->GetCachedCompanyID("Bad"), "");
  EXPECT_EQ(FileJson()["tallyPort"], 9002);
  EXPECT_GE(log_->Count("Config bulk updated"), 8u);
}

TEST_F(StoreTest, FileFormatEscapesSortsMapsAndOmitsEmptyValues) {
  auto store = MakeStore();
  store->SetAll(json{{"connectorId", "pc-ABC123"}, {"tallyHost", "<a&b>"}});
  store->SetCachedCompanyID("Zeta & Co", "co-9");
  store->SetCachedCompanyID("Alpha", "co-1");
  store->SetCompanyLastLedgerAlterID("co-1", 12);
  store->SetCompanyLastSyncAt("co-1", "2026-12-14T11:37:23Z");
  // An empty object still creates the company's record, which then shows what is written when
  // everything is at its zero value.
  store->SetAll(json{{"companies", {{"co-9", json::object()}}}});
  const std::string text = FileText();
  EXPECT_NE(text.find(R"("tallyHost": "\u003ca\u0026b\u003e")"), std::string::npos);
  // Zeta was added before Alpha, yet the keys come out sorted. Of a company's fields only
  // initialSyncComplete is written at its zero value: co-1 has no voucher id and co-9 has nothing
  // but the flag.
  EXPECT_NE(text.find("  \"companies\": {\n"
                      "    \"co-1\": {\n"
                      "      \"initialSyncComplete\": false,\n"
                      "      \"lastSyncAt\": \"2026-12-14T11:37:23Z\",\n"
                      "      \"lastLedgerAlterId\": 12\n"
                      "    },\n"
                      "    \"co-9\": {\n"
                      "      \"initialSyncComplete\": false\n"
                      "    }\n"
                      "  },\n"
                      "  \"companyMappings\": {\n"
                      "    \"Alpha\": \"co-1\",\n"
                      "    \"Zeta \\u0026 Co\": \"co-9\"\n"
                      "  },\n"
                      "  \"s3UseSSL\": false\n}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
}

TEST_F(StoreTest, SmallGetters) {
  auto store = MakeStore();
  EXPECT_EQ(store->GetLastSyncAt(), "");
  EXPECT_EQ(store->GetCompanyLastVoucherAlterID("none"), 0);
  EXPECT_FALSE(store->IsInitialSyncComplete("none"));

  // Compared with their spaces, the blank name and then "  Beta  " would sort before "Alpha", so a
  // plain first-key pick would give the wrong answer.
  store->SetCachedCompanyID("  Beta  ", "b");
  store->SetCachedCompanyID("Alpha", "a");
  store->SetCachedCompanyID("   ", "blank");
  EXPECT_EQ(store->GetAnyCachedCompanyName(), "Alpha");

  struct Case {
    std::optional<std::string> key, secret;
    bool paired;
  };
  // The secret alone decides: a missing or empty one means unpaired even with a key, and a
  // non-empty one, the text "null" included, means paired even without a key.
  const Case cases[] = {
      {"k", std::nullopt, false}, {"k", "", false}, {std::nullopt, "s", true}, {"", "null", true}};
  for (const Case& c : cases) {
    store->SetAPIKey(c.key);
    store->SetAPISecret(c.secret);
    EXPECT_EQ(store->IsPaired(), c.paired);
  }
  store->SetInitialSyncComplete("co-1");
  EXPECT_EQ(log_->Count("Initial sync marked complete"), 1u);
}

TEST_F(StoreTest, AnUnusableDataFolderIsLoggedAndTheStoreGoesOn) {
  testing::WriteFile(dir_.File("blocker"), "x");
  StoreOptions options;
  // The parent is a regular file, so creating the folder fails for any user, root included, which
  // permission bits would not ensure.
  options.data_dir = dir_.File("blocker/data");
  options.protector = machine_;
  Store store(testing::CapturingLogger(log_), options);
  EXPECT_EQ(store.GetTallyPort(), 9000);
  store.SetLastSyncStatus("success");
  // The value lives on in memory although it could not be saved.
  EXPECT_EQ(store.GetLastSyncStatus(), "success");
  EXPECT_EQ(log_->Count("Failed to create config directory"), 1u);
  EXPECT_GE(log_->Count("Failed to write config file"), 1u);
}

// The app and the service each hold the file in memory and save it whole; neither may roll back
// what the other saved since it last read the file.
TEST_F(StoreTest, TwoProgramsSavingDifferentKeysKeepEachOthersValues) {
  // Both stores load before either saves, so each starts with a view that the other's saves make
  // stale.
  auto app = MakeStore();
  auto service = MakeStore();
  service->SetCompanyLastVoucherAlterID("co-1", 500);
  service->SetInitialSyncComplete("co-1");
  service->SetLastSyncAt("2026-12-16T10:00:00Z");
  // The app changes two keys only; writing its whole stale view would wipe the service's three
  // saves.
  app->SetAll(json{{"tallyHost", "10.0.0.9"}, {"tallyPort", 9001}});
  EXPECT_EQ(FileJson()["tallyHost"], "10.0.0.9");
  EXPECT_EQ(FileJson()["lastSyncAt"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(app->GetCompanyLastVoucherAlterID("co-1"), 500) << "the app's copy now has the service's save";
  EXPECT_TRUE(app->IsInitialSyncComplete("co-1"));

  // The app still holds the old time from its last save, so clearing must count as a change of its
  // own or the app's next save would bring the time back.
  service->SetLastSyncAt(std::nullopt);  // a value the service clears stays cleared
  service->SetCompanyLastLedgerAlterID("co-2", 7);
  app->SetAll(json{{"autoSync", false}});
  auto reread = MakeStore();
  EXPECT_EQ(reread->GetLastSyncAt(), "");
  EXPECT_EQ(reread->GetTallyHost(), "10.0.0.9") << "the service's saves kept the app's setting";
  EXPECT_EQ(reread->GetTallyPort(), 9001);
  EXPECT_FALSE(reread->GetAutoSync());
  EXPECT_EQ(reread->GetCompanyLastVoucherAlterID("co-1"), 500);
  EXPECT_EQ(reread->GetCompanyLastLedgerAlterID("co-2"), 7);
}

TEST_F(StoreTest, ConcurrentSavesFromTwoProgramsLoseNothing) {
  auto app = MakeStore();
  auto service = MakeStore();
  constexpr int kSaves = 150;
  // Each store is used by one thread only, so the two meet in the file and not in shared memory.
  std::thread app_saves([&] {
    for (int i = 1; i <= kSaves; ++i) app->SetAll(json{{"tallyHost", "host-" + std::to_string(i)}});
  });
  for (int i = 1; i <= kSaves; ++i) service->SetCompanyLastVoucherAlterID("co-" + std::to_string(i % 3), i);
  app_saves.join();
  auto reread = MakeStore();
  // The last value of each key must survive. With 150 saves spread by i % 3, the last i is 150 for
  // co-0, 148 for co-1 and 149 for co-2.
  EXPECT_EQ(reread->GetTallyHost(), "host-" + std::to_string(kSaves));
  EXPECT_EQ(reread->GetCompanyLastVoucherAlterID("co-0"), kSaves);
  EXPECT_EQ(reread->GetCompanyLastVoucherAlterID("co-1"), kSaves - 2);
  EXPECT_EQ(reread->GetCompanyLastVoucherAlterID("co-2"), kSaves - 1);
}

#ifndef _WIN32
// Modes, owners and file-size limits are POSIX's; the Windows access lists are tested with the
// Windows file backend.
// The credentials live here: only this account and the connector's group may read them.
TEST_F(StoreTest, TheDataFolderAndConfigAreForOwnerAndGroupOnly) {
  // The folder does not exist yet, so its mode is the store's own choice and not that of the
  // temporary folder.
  const std::string folder = dir_.File("data");
  StoreOptions options;
  options.data_dir = folder;
  options.protector = machine_;
  // This umask strips the group's write bit from whatever is created, so the modes below come out
  // right only if the store sets them explicitly. It applies to the whole process and is put back
  // at once.
  const mode_t old_umask = ::umask(022);
  Store store(testing::CapturingLogger(log_), options);
  ::umask(old_umask);
  store.SetConnectorCredentials("con", "key", "secret");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask removes the file type bits. The leading 2 is setgid, which makes new files in the
  // folder take the folder's group.
  EXPECT_EQ(info.st_mode & 07777, 02770u);
  ASSERT_EQ(::stat((folder + "/config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

// A file left world-readable by an older version is closed to others; owner, group and the rest of
// its mode survive a save.
TEST_F(StoreTest, ASaveKeepsOwnerGroupAndModeButNeverOthers) {
  WriteConfig(R"({"tallyHost":"10.0.0.5"})");
  const std::string path = dir_.File("config.json");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Giving a file to another owner takes root, so the ownership checks run only then; the mode is
  // checked for every user.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  auto store = MakeStore();
  store->SetAll(json{{"tallyHost", "10.0.0.6"}});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // From 0644 only the others' read bit goes. The group does not gain the write bit that a newly
  // created config gets.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  ASSERT_EQ(::stat(dir_.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0007, 0u) << "the folder is closed to others too";
}

// A save that cannot be completed leaves the previous file whole.
TEST_F(StoreTest, AnUnfinishedSaveLeavesThePreviousFileIntact) {
  auto store = MakeStore();
  store->SetAll(json{{"tallyHost", "10.0.0.7"}});
  const std::string before = FileText();
  ASSERT_FALSE(before.empty());

  // Writes beyond the limit fail with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 64 bytes the
  // save breaks off partway through the file.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  store->SetAll(json{{"tallyHost", std::string(4096, 'h')}});
  // The limit holds for the whole process, so it is lifted before the checks, whose own output
  // could otherwise be cut off.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(FileJson()["tallyHost"], "10.0.0.7");
  EXPECT_EQ(log_->Count("Failed to write config file"), 1u);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // The lock file belongs to the store and may stay; config.json should be the only other entry.
    if (entry.path().filename() != "config.json.lock") ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

#endif  // _WIN32

TEST_F(StoreTest, AReaderNeverSeesAHalfWrittenFile) {
  auto store = MakeStore();
  std::atomic<bool> done = false;
  std::atomic<int> partial = 0;
  std::atomic<int> unreadable = 0;
  // Read as the other program (the app or the service) reads it.
  std::thread reader([&] {
    while (!done) {
      const auto text = platform::ReadWholeFile(dir_.File("config.json"));
      if (!text) {
        // The name must exist at every moment, so a save that deleted the old file before putting
        // the new one in place would be counted here.
        ++unreadable;
      } else if (!json::accept(*text)) {
        ++partial;
      }
#ifdef _WIN32
      // Under Wine every open goes through one server process: a reader that never pauses starves
      // the writer's calls and the test crawls.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    }
  });
  // The host's length runs from 1 to 3001 in steps of 500 and then drops back to 1, so the file
  // both grows and shrinks; overwriting it in place would show a cut-off text or a leftover tail.
  for (int i = 0; i < 300; ++i)
    store->SetAll(json{{"tallyHost", std::string(static_cast<size_t>(i % 7) * 500 + 1, 'a')}});
  done = true;
  // Joining first makes the counters final before they are checked.
  reader.join();
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(unreadable, 0);
}

}  // namespace
}  // namespace brenvault
