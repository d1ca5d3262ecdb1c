// Every setting of config.json in one table: its key, its field, how it is written and merged,
// whether it is a secret, who may change it and what it means. Reading, writing, merging,
// redaction, the permission checks and the support command's help are all driven by it.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/connector_config.h"
#include "core/result.h"

namespace brenvault {

// Who may change a setting by hand. The connector keeps the rest itself (pairing, sync state).
enum class SettingEditor {
  kConnector,      // only the connector's own code: credentials, watermarks, company links
  kAdministrator,  // whoever may write config.json: `brenvault-cli config set`
  kConnectorUser,  // also a connector user, over the control channel and from the app's page
};

using SettingField =
    std::variant<std::string ConnectorConfig::*, std::optional<std::string> ConnectorConfig::*,
                 int64_t ConnectorConfig::*, bool ConnectorConfig::*,
                 std::map<std::string, CompanyState> ConnectorConfig::*,
                 std::map<std::string, std::string> ConnectorConfig::*>;

struct Setting {
  std::string_view key{};
  SettingField field{};
  // A text left out of the file when empty (maps are always left out when empty).
  bool omit_when_empty = false;
  // An empty text or a zero number in the file keeps the default instead.
  bool empty_keeps_default = false;
  // Protected on disk, never shown, never logged, never in a support bundle. Only a text may be one.
  bool secret = false;
  // For a secret the connector got at pairing: a value this machine cannot unprotect is dropped (and
  // a copy of the file kept), and a failure to protect it is logged, under `log_name`. Other secrets
  // may have been written in clear by hand, so an unreadable one is taken as written.
  bool credential = false;
  std::string_view log_name{};
  SettingEditor editor = SettingEditor::kConnector;
  // The default as JSON; in words for the two defaults worked out at run time (the cloud's address,
  // the connector's ID), which DefaultConfig takes as arguments.
  std::string_view default_text{};
  // The record keeps the setting empty (so the file leaves it out) and its reader takes the default.
  bool default_when_read = false;
  std::string_view description{};
  // What a hand-set value must be, beyond its type ("" when any value of the type will do), and the
  // check of it.
  std::string_view expected{};
  bool (*valid)(const nlohmann::json& value) = nullptr;
};

// In the order config.json holds them.
std::span<const Setting> Settings();
const Setting* FindSetting(std::string_view key);

// "text", "optional text", "integer", "boolean", "map of company states", "map of texts".
std::string_view SettingTypeName(const Setting& setting);

// Sets the field from a JSON value; a null changes nothing for plain fields and clears optional ones.
// False when the value has the wrong type (the field may hold part of a map's entries then).
bool SetSettingFromJson(ConnectorConfig& config, const Setting& setting, const nlohmann::json& value);

// The setting's default (discarded when the table gives it in words).
nlohmann::json DefaultValue(const Setting& setting);
// Gives every setting whose default is a constant that default, except those taken when read.
void ApplyConstantDefaults(ConnectorConfig& config);

// Where `config` holds an empty text or a zero for a setting whose empty value keeps the default,
// takes the value of `defaults`.
void FillEmptyFromDefaults(ConnectorConfig& config, const ConnectorConfig& defaults);

// The setting's value in `from` given to `to`, and whether two configurations hold the same value.
void CopySetting(const Setting& setting, ConnectorConfig& to, const ConnectorConfig& from);
bool SameSetting(const Setting& setting, const ConnectorConfig& a, const ConnectorConfig& b);

// Clears every secret: optional ones become absent, plain ones empty.
void RemoveSecrets(ConnectorConfig& config);

// Ok when `value` may be written to `setting` by `editor`: a known, hand-settable key, a value of
// its type and within its range. The error says which and, for a misspelt key, the nearest one.
[[nodiscard]] Status CheckSettingChange(SettingEditor editor, std::string_view key,
                                        const nlohmann::json& value);

// Whether `editor` may change the setting by hand.
bool MayChange(SettingEditor editor, const Setting& setting);

// What a hand-set value must be: the setting's own words, or its type ("a text").
std::string ExpectedValue(const Setting& setting);

}  // namespace brenvault
