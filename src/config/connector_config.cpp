#include "config/connector_config.h"

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace brenvault {
namespace {

using Json = nlohmann::json;

// Each setter answers whether the value had the right type; a null is accepted and changes nothing
// for plain fields and clears optional ones, as the file decoder always did.
bool SetText(std::string& field, const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

bool SetOptionalText(std::optional<std::string>& field, const Json& value) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

bool SetInteger(int64_t& field, const Json& value) {
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    field = static_cast<int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    field = value.get<int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 itself does not fit, so the upper bound is exclusive.
    if (std::trunc(number) != number || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
      return false;
    }
    field = static_cast<int64_t>(number);
    return true;
  }
  return false;
}

bool SetBool(bool& field, const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_boolean()) return false;
  field = value.get<bool>();
  return true;
}

bool SetCompanyState(CompanyState& state, const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  bool ok = true;
  for (const auto& [key, member] : value.items()) {
    if (key == "initialSyncComplete") ok &= SetBool(state.initial_sync_complete, member);
    if (key == "lastSyncAt") ok &= SetText(state.last_sync_at, member);
    if (key == "lastVoucherAlterId") ok &= SetInteger(state.last_voucher_alter_id, member);
    if (key == "lastLedgerAlterId") ok &= SetInteger(state.last_ledger_alter_id, member);
  }
  return ok;
}

// Entries named in `value` are added or replaced; a bad entry is skipped and reported.
template <typename Entry, typename SetEntry>
bool SetMapEntries(std::map<std::string, Entry>& field, const Json& value, SetEntry set_entry) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  bool ok = true;
  for (const auto& [key, member] : value.items()) {
    Entry entry{};
    if (set_entry(entry, member)) {
      field[key] = std::move(entry);
    } else {
      ok = false;
    }
  }
  return ok;
}

struct FieldRule {
  const char* key;
  std::function<bool(ConnectorConfig&, const Json&)> set;
};

const std::vector<FieldRule>& FieldRules() {
  static const std::vector<FieldRule> rules = {
      {"tallyHost", [](auto& c, const Json& v) { return SetText(c.tally_host, v); }},
      {"tallyPort", [](auto& c, const Json& v) { return SetInteger(c.tally_port, v); }},
      {"apiBaseUrl", [](auto& c, const Json& v) { return SetText(c.api_base_url, v); }},
      {"authToken", [](auto& c, const Json& v) { return SetOptionalText(c.auth_token, v); }},
      {"userId", [](auto& c, const Json& v) { return SetOptionalText(c.user_id, v); }},
      {"userName", [](auto& c, const Json& v) { return SetOptionalText(c.user_name, v); }},
      {"userPhone", [](auto& c, const Json& v) { return SetOptionalText(c.user_phone, v); }},
      {"autoSync", [](auto& c, const Json& v) { return SetBool(c.auto_sync, v); }},
      {"syncIntervalMinutes", [](auto& c, const Json& v) { return SetInteger(c.sync_interval_minutes, v); }},
      {"connectorId", [](auto& c, const Json& v) { return SetText(c.connector_id, v); }},
      {"lastSyncAt", [](auto& c, const Json& v) { return SetOptionalText(c.last_sync_at, v); }},
      {"lastSyncStatus", [](auto& c, const Json& v) { return SetText(c.last_sync_status, v); }},
      {"diagnosticLoggingUntil",
       [](auto& c, const Json& v) { return SetText(c.diagnostic_logging_until, v); }},
      {"fingerprint", [](auto& c, const Json& v) { return SetOptionalText(c.fingerprint, v); }},
      {"apiKey", [](auto& c, const Json& v) { return SetOptionalText(c.api_key, v); }},
      {"apiSecret", [](auto& c, const Json& v) { return SetOptionalText(c.api_secret, v); }},
      {"companies", [](auto& c, const Json& v) { return SetMapEntries(c.companies, v, SetCompanyState); }},
      {"companyMappings",
       [](auto& c, const Json& v) { return SetMapEntries(c.company_mappings, v, SetText); }},
      {"s3Endpoint", [](auto& c, const Json& v) { return SetText(c.s3_endpoint, v); }},
      {"s3AccessKey", [](auto& c, const Json& v) { return SetText(c.s3_access_key, v); }},
      {"s3SecretKey", [](auto& c, const Json& v) { return SetText(c.s3_secret_key, v); }},
      {"s3Bucket", [](auto& c, const Json& v) { return SetText(c.s3_bucket, v); }},
      {"s3UseSSL", [](auto& c, const Json& v) { return SetBool(c.s3_use_ssl, v); }},
  };
  return rules;
}

const FieldRule* FindRule(std::string_view key) {
  for (const FieldRule& rule : FieldRules()) {
    if (key == rule.key) return &rule;
  }
  return nullptr;
}

void WriteCompanyState(JsonWriter& json, const CompanyState& state) {
  json.BeginObject();
  json.Member("initialSyncComplete", state.initial_sync_complete);
  json.MemberOmitEmpty("lastSyncAt", state.last_sync_at);
  json.MemberOmitZero("lastVoucherAlterId", state.last_voucher_alter_id);
  json.MemberOmitZero("lastLedgerAlterId", state.last_ledger_alter_id);
  json.EndObject();
}

}  // namespace

ConnectorConfig DefaultConfig(std::string api_base_url, std::string connector_id) {
  ConnectorConfig config;
  config.tally_host = "127.0.0.1";
  config.tally_port = 9000;
  config.api_base_url = std::move(api_base_url);
  config.auto_sync = true;
  config.sync_interval_minutes = 30;
  config.connector_id = std::move(connector_id);
  config.last_sync_status = "never";
  return config;
}

void WriteConnectorConfig(JsonWriter& json, const ConnectorConfig& c) {
  json.BeginObject();
  json.Member("tallyHost", c.tally_host);
  json.Member("tallyPort", c.tally_port);
  json.Member("apiBaseUrl", c.api_base_url);
  json.Member("authToken", c.auth_token);
  json.Member("userId", c.user_id);
  json.Member("userName", c.user_name);
  json.Member("userPhone", c.user_phone);
  json.Member("autoSync", c.auto_sync);
  json.Member("syncIntervalMinutes", c.sync_interval_minutes);
  json.Member("connectorId", c.connector_id);
  json.Member("lastSyncAt", c.last_sync_at);
  json.Member("lastSyncStatus", c.last_sync_status);
  json.MemberOmitEmpty("diagnosticLoggingUntil", c.diagnostic_logging_until);
  json.Member("fingerprint", c.fingerprint);
  json.Member("apiKey", c.api_key);
  json.Member("apiSecret", c.api_secret);
  if (!c.companies.empty()) {
    json.Key("companies").BeginObject();
    for (const auto& [id, state] : c.companies) {
      json.Key(id);
      WriteCompanyState(json, state);
    }
    json.EndObject();
  }
  if (!c.company_mappings.empty()) {
    json.Key("companyMappings").BeginObject();
    for (const auto& [name, id] : c.company_mappings) json.Member(name, id);
    json.EndObject();
  }
  json.MemberOmitEmpty("s3Endpoint", c.s3_endpoint);
  json.MemberOmitEmpty("s3AccessKey", c.s3_access_key);
  json.MemberOmitEmpty("s3SecretKey", c.s3_secret_key);
  json.MemberOmitEmpty("s3Bucket", c.s3_bucket);
  json.Member("s3UseSSL", c.s3_use_ssl);
  json.EndObject();
}

std::string ConnectorConfigFileText(const ConnectorConfig& config) {
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  WriteConnectorConfig(json, config);
  return json.text();
}

Result<ConnectorConfig> ParseConnectorConfig(std::string_view text) {
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Error("invalid JSON", ErrorCode::kInvalidInput);
  if (!document.is_object()) return Error("the file holds no JSON object", ErrorCode::kInvalidInput);
  ConnectorConfig config;
  for (const auto& [key, value] : document.items()) {
    const FieldRule* rule = FindRule(key);
    if (rule != nullptr && !rule->set(config, value)) {
      return Error("wrong type of value for \"" + key + "\"", ErrorCode::kInvalidInput);
    }
  }
  return config;
}

void MergeConfigValues(ConnectorConfig& config, const nlohmann::json& values) {
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) continue;  // a null never clears a field here
    const FieldRule* rule = FindRule(key);
    if (rule == nullptr) continue;
    ConnectorConfig trial = config;
    // Apply to a copy so a wrongly typed value leaves the whole field untouched; for maps the
    // well-typed entries still land, as they would one by one.
    if (rule->set(trial, value) || key == "companies" || key == "companyMappings") config = std::move(trial);
  }
}

}  // namespace brenvault
