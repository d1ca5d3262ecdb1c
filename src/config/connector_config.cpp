/*
 * Converts the settings record to JSON and back by way of the settings table, whose rows each hold
 * a pointer to a ConnectorConfig member. Writing visits that pointer with SettingWriter, where the
 * field's type picks the overload; reading looks up the key and hands the value to
 * SetSettingFromJson. Parsing gives up at the first wrong type, while merging takes each key by
 * itself and keeps what fits.
 */
#include "config/connector_config.h"

#include <nlohmann/json.hpp>

#include "config/settings_table.h"
#include "core/json_read.h"

namespace brenvault {
namespace {

using Json = nlohmann::json;

// The flag is written even when false, but an empty time and zero IDs are left out, so a fresh
// state holds initialSyncComplete alone.
void WriteCompanyState(JsonWriter& json, const CompanyState& state) {
  json.BeginObject();
  json.Member("initialSyncComplete", state.initial_sync_complete);
  json.MemberOmitEmpty("lastSyncAt", state.last_sync_at);
  json.MemberOmitZero("lastVoucherAlterId", state.last_voucher_alter_id);
  json.MemberOmitZero("lastLedgerAlterId", state.last_ledger_alter_id);
  json.EndObject();
}

// Holds references only, so it must not outlive the visit it is made for.
struct SettingWriter {
  JsonWriter& json;
  const ConnectorConfig& config;
  const Setting& setting;
  void operator()(std::string ConnectorConfig::*field) const {
    if (setting.omit_when_empty) {
      json.MemberOmitEmpty(setting.key, config.*field);
    } else {
      json.Member(setting.key, config.*field);
    }
  }
  void operator()(int64_t ConnectorConfig::*field) const {
    if (setting.omit_when_empty) {
      json.MemberOmitZero(setting.key, config.*field);
    } else {
      json.Member(setting.key, config.*field);
    }
  }
  // Takes the field types without an overload of their own, such as bool and the optional strings.
  // omit_when_empty plays no part here.
  template <typename Scalar>
  void operator()(Scalar ConnectorConfig::*field) const {
    json.Member(setting.key, config.*field);
  }
  void operator()(std::map<std::string, CompanyState> ConnectorConfig::*field) const {
    // An empty map drops its key whatever omit_when_empty says, so no empty object is written.
    if ((config.*field).empty()) return;
    json.Key(setting.key).BeginObject();
    for (const auto& [id, state] : config.*field) {
      json.Key(id);
      WriteCompanyState(json, state);
    }
    json.EndObject();
  }
  void operator()(std::map<std::string, std::string> ConnectorConfig::*field) const {
    if ((config.*field).empty()) return;
    json.Key(setting.key).BeginObject();
    for (const auto& [name, id] : config.*field) json.Member(name, id);
    json.EndObject();
  }
};

}  // namespace

ConnectorConfig DefaultConfig(std::string api_base_url, std::string connector_id) {
  ConnectorConfig config;
  // The table's constants go in first, so the two values from the caller win over them.
  ApplyConstantDefaults(config);
  config.api_base_url = std::move(api_base_url);
  config.connector_id = std::move(connector_id);
  return config;
}

void WriteConnectorConfig(JsonWriter& json, const ConnectorConfig& config) {
  json.BeginObject();
  for (const Setting& setting : Settings()) std::visit(SettingWriter{json, config, setting}, setting.field);
  json.EndObject();
}

std::string ConnectorConfigFileText(const ConnectorConfig& config) {
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  WriteConnectorConfig(json, config);
  return json.text();
}

Result<ConnectorConfig> ParseConnectorConfig(std::string_view text) {
  const Json document = ParseJsonBounded(text);
  if (document.is_discarded()) return Error("invalid JSON", ErrorCode::kInvalidInput);
  if (!document.is_object()) return Error("the file holds no JSON object", ErrorCode::kInvalidInput);
  ConnectorConfig config;
  for (const auto& [key, value] : document.items()) {
    const Setting* setting = FindSetting(key);
    // Unknown keys are skipped, so a file with extra settings still loads. A known key with a bad
    // value fails the whole load, and the fields read so far are discarded with it.
    if (setting != nullptr && !SetSettingFromJson(config, *setting, value)) {
      return Error("wrong type of value for \"" + key + "\"", ErrorCode::kInvalidInput);
    }
  }
  return config;
}

void MergeConfigValues(ConnectorConfig& config, const nlohmann::json& values) {
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) continue;  // a null never clears a field here
    const Setting* setting = FindSetting(key);
    if (setting == nullptr) continue;
    // A fresh copy for each key limits a failure to that key: values merged earlier stay, and
    // later keys still get their turn.
    ConnectorConfig trial = config;
    // Apply to a copy so a wrongly typed value leaves the whole field untouched; for maps the
    // well-typed entries still land, as they would one by one.
    const bool is_map =
        std::holds_alternative<std::map<std::string, CompanyState> ConnectorConfig::*>(setting->field) ||
        std::holds_alternative<std::map<std::string, std::string> ConnectorConfig::*>(setting->field);
    if (SetSettingFromJson(trial, *setting, value) || is_map) config = std::move(trial);
  }
}

}  // namespace brenvault
