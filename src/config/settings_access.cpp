/*
 * Derives what a connector user may change from the settings table, so a row's `editor` decides
 * both the key list and the check.
 */
#include "config/settings_access.h"

#include <nlohmann/json.hpp>

#include "config/settings_table.h"

namespace brenvault {

const std::vector<std::string>& ConnectorUserSettingKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> names;
    for (const Setting& setting : Settings()) {
      if (setting.editor == SettingEditor::kConnectorUser) names.emplace_back(setting.key);
    }
    return names;
  }();
  return keys;
}

Status CheckConnectorUserSettings(const nlohmann::json& values) {
  if (values.is_null()) return Ok();
  if (!values.is_object()) return Error("the settings must be a JSON object", ErrorCode::kInvalidInput);
  // Stops at the first refused member; nothing has been applied by then, since CheckSettingChange
  // tries a value only on a scratch record.
  for (const auto& [key, value] : values.items()) {
    if (Status allowed = CheckSettingChange(SettingEditor::kConnectorUser, key, value); !allowed)
      return allowed;
  }
  return Ok();
}

}  // namespace brenvault
