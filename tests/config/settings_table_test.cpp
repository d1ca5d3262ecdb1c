/*
 * Checks the settings table and the functions built on it: who may change a setting, what value it
 * takes, what it defaults to and whether it is secret. Changes are judged by CheckSettingChange
 * for one value and by CheckConnectorUserSettings for a whole object, and neither needs a store or
 * a file. The later tests walk Settings() itself, so a new row is tested as soon as it is added,
 * and a few fixed lists and counts must then be brought into line by hand.
 */
#include "config/settings_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/settings_access.h"

namespace brenvault {
namespace {

using nlohmann::json;

// Error texts are compared letter for letter, so a reworded message needs its row changed here
// too.
TEST(SettingsTableTest, ChecksWhoMayChangeWhatAndTheValuesType) {
  struct Case {
    SettingEditor editor;
    const char* key;
    json value;
    const char* error;  // nullptr: allowed
  };
  const SettingEditor admin = SettingEditor::kAdministrator;
  const SettingEditor user = SettingEditor::kConnectorUser;
  // Whole numbers are judged by value, not by JSON type: 9001.0 passes and 1.5 fails.
  // 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1 if cast to a
  // signed one, so the range check has to see it first. A near miss such as tallyPrt or AUTOSYNC
  // gets a suggestion, while colour is close to nothing and gets none. The last row holds a
  // well-formed URL and is refused for its editor alone.
  const Case cases[] = {
      {admin, "tallyHost", "192.168.1.20", nullptr},
      {admin, "tallyPort", 9001, nullptr},
      {admin, "tallyPort", 9001.0, nullptr},
      {admin, "apiBaseUrl", "http://127.0.0.1:8080/api/v1", nullptr},
      {admin, "s3UseSSL", true, nullptr},
      {admin, "s3Bucket", "dumps", nullptr},
      {admin, "diagnosticLoggingUntil", "", nullptr},
      {user, "syncIntervalMinutes", 15, nullptr},
      {user, "tallyPort", nullptr, nullptr},  // a null changes nothing
      {admin, "tallyPort", "abc", "setting tallyPort must be a whole number from 1 to 65535"},
      {admin, "tallyPort", 0, "setting tallyPort must be a whole number from 1 to 65535"},
      {admin, "tallyPort", 1.5, "setting tallyPort must be a whole number from 1 to 65535"},
      {admin, "tallyPort", json::parse("18446744073709551615"),
       "setting tallyPort must be a whole number from 1 to 65535"},
      {admin, "tallyHost", "tally host", "setting tallyHost must be a host name or address"},
      {admin, "autoSync", "yes", "setting autoSync must be true or false"},
      {admin, "apiBaseUrl", "ftp://cloud/api", "setting apiBaseUrl must be an http or https URL"},
      {admin, "s3AccessKey", 5, "setting s3AccessKey must be a text"},
      {admin, "diagnosticLoggingUntil", "tomorrow",
       "setting diagnosticLoggingUntil must be an RFC 3339 date-time or an empty text"},
      {admin, "apiSecret", "x",
       "setting \"apiSecret\" is kept by the connector itself and cannot be set by hand"},
      {admin, "companies", json::object(),
       "setting \"companies\" is kept by the connector itself and cannot be set by hand"},
      {admin, "tallyPrt", 9001, "unknown setting \"tallyPrt\"; did you mean \"tallyPort\"?"},
      {admin, "AUTOSYNC", true, "unknown setting \"AUTOSYNC\"; did you mean \"autoSync\"?"},
      {admin, "colour", "blue", "unknown setting \"colour\""},
      {user, "apiBaseUrl", "http://evil.example/api/v1",
       "setting \"apiBaseUrl\" cannot be changed here (allowed: tallyHost, tallyPort, autoSync, "
       "syncIntervalMinutes, diagnosticLoggingUntil)"},
  };
  for (const Case& c : cases) {
    const Status checked = CheckSettingChange(c.editor, c.key, c.value);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // status that is ok.
      EXPECT_TRUE(checked.ok()) << c.key << "=" << c.value.dump() << ": " << checked.error().Text();
    } else {
      // Fatal, because the next line reads error(), which needs a failed status.
      ASSERT_FALSE(checked.ok()) << c.key << "=" << c.value.dump();
      EXPECT_EQ(checked.error().Text(), c.error);
    }
  }
}

TEST(SettingsTableTest, TheChannelsListIsTheTablesConnectorUserSettings) {
  // The vectors are compared in order, and it is the same order in which the refusal message above
  // lists the allowed keys.
  EXPECT_EQ(ConnectorUserSettingKeys(),
            (std::vector<std::string>{"tallyHost", "tallyPort", "autoSync", "syncIntervalMinutes",
                                      "diagnosticLoggingUntil"}));
  // One bad member refuses the whole change.
  EXPECT_FALSE(CheckConnectorUserSettings(json{{"tallyPort", 9001}, {"apiKey", "k"}}).ok());
  EXPECT_TRUE(CheckConnectorUserSettings(json{{"tallyHost", "tally"}, {"tallyPort", 9001}}).ok());
}

// Every secret leaves the record, every other value stays: what GET_CONFIG, the page, config show
// and the support bundle rely on.
TEST(SettingsTableTest, RemovingSecretsTakesExactlyTheSecrets) {
  // Each field gets its own recognisable value, so a search of the text tells which one leaked.
  ConnectorConfig config = DefaultConfig("https://cloud.test/api/v1", "host-ABC123");
  config.api_key = "key-value-1";
  config.api_secret = "secret-value-2";
  config.auth_token = "token-value-3";
  config.s3_secret_key = "s3-secret-value-4";
  config.s3_access_key = "access-key-5";
  config.fingerprint = "fingerprint-6";
  RemoveSecrets(config);
  // Searching the serialized text rather than the fields also catches a secret written under some
  // other key.
  const std::string text = ConnectorConfigFileText(config);
  for (const char* secret : {"key-value-1", "secret-value-2", "token-value-3", "s3-secret-value-4"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The access key and the fingerprint are not marked secret, so they must survive.
  EXPECT_NE(text.find("access-key-5"), std::string::npos);
  EXPECT_NE(text.find("fingerprint-6"), std::string::npos);
  // Pins the number of secret rows: a fifth one fails here until its value is added to the lists
  // above.
  size_t secrets = 0;
  for (const Setting& setting : Settings()) secrets += setting.secret ? 1 : 0;
  EXPECT_EQ(secrets, 4u);
}

// The table is the one statement of the defaults: each is a value of its setting's type, but for the
// two worked out at run time; DefaultConfig gives them, except those the readers take.
TEST(SettingsTableTest, EveryDefaultIsAValueOfItsSetting) {
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.key);
    const json value = DefaultValue(setting);
    // A discarded value is the JSON library's marker for no valid value; it says that the table
    // has no fixed default for these two.
    if (setting.key == "apiBaseUrl" || setting.key == "connectorId") {
      EXPECT_TRUE(value.is_discarded());
      continue;
    }
    ASSERT_FALSE(value.is_discarded());
    // A fresh record for each setting, so no earlier default can influence the result.
    ConnectorConfig config;
    EXPECT_TRUE(SetSettingFromJson(config, setting, value));
  }
  // The two arguments supply the values that the table cannot: the URL and the connector's ID.
  const ConnectorConfig defaults = DefaultConfig("https://cloud.test/api/v1", "pc-ABC123");
  EXPECT_EQ(defaults.tally_host, "127.0.0.1");
  EXPECT_EQ(defaults.tally_port, 9000);
  EXPECT_TRUE(defaults.auto_sync);
  EXPECT_EQ(defaults.sync_interval_minutes, 30);
  EXPECT_EQ(defaults.last_sync_status, "never");
  EXPECT_EQ(defaults.api_base_url, "https://cloud.test/api/v1");
  EXPECT_EQ(defaults.connector_id, "pc-ABC123");
  EXPECT_EQ(defaults.full_read_hours, 0) << "taken when read, so the file leaves it out";
  EXPECT_EQ(defaults.s3_bucket, "");
}

TEST(SettingsTableTest, TheFilesEmptyValuesKeepTheDefaultsOnlyWhereTheTableSaysSo) {
  const ConnectorConfig defaults = DefaultConfig("https://cloud.test/api/v1", "host-ABC123");
  ConnectorConfig file;  // the zero record a file with none of the keys decodes into
  FillEmptyFromDefaults(file, defaults);
  EXPECT_EQ(file.tally_host, "127.0.0.1");
  EXPECT_EQ(file.tally_port, 9000);
  EXPECT_EQ(file.api_base_url, "https://cloud.test/api/v1");
  EXPECT_EQ(file.connector_id, "host-ABC123");
  EXPECT_EQ(file.sync_interval_minutes, 30);
  // Once decoded, a missing autoSync looks the same as false, so it is left alone although the
  // default is true. Port 0 and an empty host cannot be meant, so those were replaced above.
  EXPECT_FALSE(file.auto_sync);
  EXPECT_EQ(file.last_sync_status, "");
}

}  // namespace
}  // namespace brenvault
