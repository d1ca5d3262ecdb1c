// Which settings a connector user may change, over the control channel and from the app's page:
// where Tally is, whether and how often to sync, and the diagnostic window. The cloud's address,
// the credentials (they arrive only through pairing) and the per-company state are not among them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/result.h"

namespace brenvault {

// The keys, in the order config.json holds them.
const std::vector<std::string>& ConnectorUserSettingKeys();

// Ok when every member of `values` (an object; null or empty changes nothing) is one of those
// settings with a value of its type and range; otherwise an error naming the first that is not.
[[nodiscard]] Status CheckConnectorUserSettings(const nlohmann::json& values);

}  // namespace brenvault
