// The persisted settings record. Its JSON keys, order, omit and type rules are the settings table's
// (settings_table.h); this file reads and writes the record through it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/result.h"

namespace brenvault {

struct CompanyState {
  bool initial_sync_complete = false;
  std::string last_sync_at;
  int64_t last_voucher_alter_id = 0;
  int64_t last_ledger_alter_id = 0;
  bool operator==(const CompanyState&) const = default;
};

// Member initialisers give the zero record a file is decoded into; DefaultConfig gives the settings
// table's defaults.
struct ConnectorConfig {
  std::string tally_host;
  int64_t tally_port = 0;
  std::string api_base_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_phone;
  bool auto_sync = false;
  int64_t sync_interval_minutes = 0;
  std::string connector_id;
  std::optional<std::string> last_sync_at;
  std::string last_sync_status;
  std::string diagnostic_logging_until;
  std::optional<std::string> fingerprint;
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;
  std::map<std::string, CompanyState> companies;
  std::map<std::string, std::string> company_mappings;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string s3_bucket;
  bool s3_use_ssl = false;
  // 0: the settings table's default, which the getters give.
  int64_t full_read_hours = 0;
  int64_t voucher_answer_target = 0;
  bool operator==(const ConnectorConfig&) const = default;
};

ConnectorConfig DefaultConfig(std::string api_base_url, std::string connector_id);

// Writes the record as one JSON object in the declared key order.
void WriteConnectorConfig(JsonWriter& json, const ConnectorConfig& config);
// The file form: two-space indentation, "<", ">" and "&" escaped, no trailing newline.
std::string ConnectorConfigFileText(const ConnectorConfig& config);

// Decodes a whole file strictly: invalid JSON or a value of the wrong type is an error.
[[nodiscard]] Result<ConnectorConfig> ParseConnectorConfig(std::string_view text);
// Merges the non-null members of `values` into `config`. Unknown keys are ignored; a value of the
// wrong type leaves its field as it was; map members add or replace entries.
void MergeConfigValues(ConnectorConfig& config, const nlohmann::json& values);

}  // namespace brenvault
