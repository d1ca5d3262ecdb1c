// The records the sync engine keeps and both ends of the control channel speak: the sync run status
// and Tally's company list. They need neither the engine nor the channel.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace brenvault {

// The run status the sync service keeps; all five keys are always written.
// Where a running sync is: company n of m and the category being sent ("groups", "ledgers",
// "stock", "vouchers", "outstanding", "profitAndLoss", or "import" while the cloud imports a batch).
struct SyncProgress {
  int64_t company_index = 0;  // from 1
  int64_t company_count = 0;
  std::string company;
  std::string category;  // empty until the company's first category starts
  // During a first sync's vouchers: how many Tally has answered of how many its counts promise, and
  // the time left at the rate so far; absent where unknown.
  std::optional<int64_t> done;
  std::optional<int64_t> total;
  std::optional<int64_t> seconds_left;

  bool operator==(const SyncProgress&) const = default;
};

// Where a company's run spent its time, in milliseconds of the steady clock: the whole run, and of
// it the first sync's voucher history as Tally answered it, the voucher file written and uploaded
// after Tally's last answer, and the wait for the cloud's import. Zero where the run had no such part.
struct RunTimes {
  int64_t total_ms = 0;
  int64_t tally_vouchers_ms = 0;
  int64_t voucher_file_ms = 0;
  int64_t cloud_import_ms = 0;
  bool operator==(const RunTimes&) const = default;
};

// What one company's last run asked of Tally: "probed_only", "changes", "full_voucher_scan",
// "full_scan" or "full_scan_without_probe", or "failed" when the company could not be read (nothing
// moved for it); why, when it read more than the changes, or why it failed; what a person can do about
// a failure ("advice", left out when empty); what it sent; where its time went (written as "timesMs").
struct TallyAccess {
  std::string company;
  std::string scope;
  std::string reason;
  int64_t items = 0;
  RunTimes times;
  std::string advice;
  bool operator==(const TallyAccess&) const = default;
};

struct SyncStatus {
  bool is_running = false;
  std::optional<std::string> last_sync_at;
  std::string last_sync_status;
  std::optional<std::string> last_error;
  int64_t items_synced = 0;
  // Only while a sync runs; written as "progress" and left out when idle.
  std::optional<SyncProgress> progress;
  // Per company, what the last finished run of this process asked of Tally; written as "tally" and
  // left out when empty (older peers ignore it).
  std::vector<TallyAccess> tally_access;
  // A newer release the update check found for an install the package manager owns (it installs
  // nothing itself then); written as "packageUpdate" and left out when there is none.
  std::optional<std::string> package_update;
  // The last offered release the update check refused, "VERSION: why"; written as "refusedRelease" and
  // left out when there is none.
  std::optional<std::string> refused_release;
  // The release key that signed the installed release, once the updater installed one; written as
  // "releaseSignedBy" and left out before that.
  std::optional<std::string> release_signed_by;
  // The service is a test build: it trusts this checkout's test release key too. Written as
  // "testBuild" only when true.
  bool test_build = false;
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

}  // namespace brenvault
