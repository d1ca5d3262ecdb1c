// The records both ends of the control channel speak: the sync run status and Tally's company list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_writer.h"

namespace brenvault::ipc {

// The run status the sync service keeps; all five keys are always written.
struct SyncStatus {
  bool is_running = false;
  std::optional<std::string> last_sync_at;
  std::string last_sync_status;
  std::optional<std::string> last_error;
  int64_t items_synced = 0;
};
void WriteJson(JsonWriter& json, const SyncStatus& status);
// A payload that does not read as a status leaves the fields at their zero values.
SyncStatus ReadSyncStatus(const nlohmann::json& payload);

struct TallyCompany {
  std::string name;
  std::string start_date;
  std::string end_date;
};
void WriteJson(JsonWriter& json, const TallyCompany& company);
TallyCompany ReadTallyCompany(const nlohmann::json& payload);

}  // namespace brenvault::ipc
