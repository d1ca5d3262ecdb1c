#include "config/settings_access.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time_text.h"

namespace brenvault {
namespace {

using nlohmann::json;

bool IsWhole(const json& value, int64_t low, int64_t high) {
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return number == static_cast<double>(static_cast<int64_t>(number)) &&
           number >= static_cast<double>(low) && number <= static_cast<double>(high);
  }
  return false;
}

// A host name or address: printable, no white space, no more than a DNS name holds.
bool IsHost(const json& value) {
  if (!value.is_string()) return false;
  const auto& host = value.get_ref<const std::string&>();
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '@') return false;
  }
  return true;
}

struct Rule {
  const char* key;
  const char* expected;
  bool (*valid)(const json&);
};

constexpr Rule kRules[] = {
    {"tallyHost", "a host name or address", IsHost},
    {"tallyPort", "a whole number from 1 to 65535", [](const json& v) { return IsWhole(v, 1, 65535); }},
    {"autoSync", "true or false", [](const json& v) { return v.is_boolean(); }},
    {"syncIntervalMinutes", "a whole number of minutes from 1 to 10080",
     [](const json& v) { return IsWhole(v, 1, 10080); }},
    {"diagnosticLoggingUntil", "an RFC 3339 date-time or an empty text",
     [](const json& v) {
       return v.is_string() && (v.get_ref<const std::string&>().empty() ||
                                ParseRfc3339(v.get_ref<const std::string&>()).has_value());
     }},
};

std::string AllowedKeys() {
  std::string text;
  for (const Rule& rule : kRules) text.append(text.empty() ? "" : ", ").append(rule.key);
  return text;
}

}  // namespace

const std::vector<std::string>& ConnectorUserSettingKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> names;
    for (const Rule& rule : kRules) names.emplace_back(rule.key);
    return names;
  }();
  return keys;
}

Status CheckConnectorUserSettings(const json& values) {
  if (values.is_null()) return Ok();
  if (!values.is_object()) return Error("the settings must be a JSON object", ErrorCode::kInvalidInput);
  for (const auto& [key, value] : values.items()) {
    const Rule* rule = nullptr;
    for (const Rule& candidate : kRules) {
      if (key == candidate.key) rule = &candidate;
    }
    if (rule == nullptr) {
      return Error("setting " + Quote(key) + " cannot be changed here (allowed: " + AllowedKeys() + ")",
                   ErrorCode::kInvalidInput);
    }
    // A null changes nothing, as everywhere else a setting is merged.
    if (!value.is_null() && !rule->valid(value)) {
      return Error("setting " + key + " must be " + rule->expected, ErrorCode::kInvalidInput);
    }
  }
  return Ok();
}

}  // namespace brenvault
