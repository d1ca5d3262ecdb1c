// The snapshot step: a category sent whole when its checksum changed, and the new checksum recorded
// only once the cloud accepted it. Groups, stock, outstanding bills, the date-window voucher path,
// the ledger snapshot and the profit-and-loss report all run through it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/endpoints.h"
#include "core/result.h"
#include "sync/change_detection.h"
#include "sync/checksum_cache.h"
#include "sync/sync_context.h"

namespace brenvault::sync {

struct SnapshotStep {
  SnapshotStep(std::string category_key, std::string fetched_checksum, int64_t item_count)
      : category(std::move(category_key)), checksum(std::move(fetched_checksum)), items(item_count) {}

  std::string category;  // the key of the checksum record
  std::string checksum;  // of the snapshot as fetched
  int64_t items = 0;     // what the snapshot counts as sent; 0 means an empty snapshot
  // Sends a non-empty snapshot. An empty one is recorded without being sent.
  std::function<Status()> send;
  // Log lines at the step's moments; unset ones write nothing.
  std::function<void()> on_unchanged;
  std::function<void()> on_sending;  // before sending; also for an empty snapshot
  std::function<void(const Error&)> on_send_failed;
  std::function<void()> on_recorded;
};

[[nodiscard]] Result<CategoryResult> RunSnapshotStep(ChecksumCache& checksums, const std::string& company_id,
                                                     const SnapshotStep& step);

// A category sent as one signed JSON request to `path` ("/sync/groups", "/sync/stock", ...).
template <typename Record>
[[nodiscard]] Result<CategoryResult> SyncSnapshotCategory(const SyncContext& context,
                                                          const std::string& company_id,
                                                          const std::string& category, const char* path,
                                                          Result<std::vector<Record>> fetched,
                                                          const char* fetch_error) {
  if (!fetched) return fetched.error().Wrap(fetch_error);
  const std::vector<Record>& list = *fetched;
  const Logger& logger = context.logger;
  SnapshotStep step(category, CalculateChecksum(list), static_cast<int64_t>(list.size()));
  logger.Debug("[CHECKSUM]", {{"category", category}, {"checksum", step.checksum}});
  step.send = [&] { return api::SyncDataSignedWithCompany(context.parts.api, path, company_id, list); };
  step.on_unchanged = [&] {
    logger.Debug("[SYNC] Skipping - no changes detected", {{"category", category}});
  };
  step.on_sending = [&] { logger.Info("[SYNC] Syncing", {{"category", category}, {"items", list.size()}}); };
  step.on_send_failed = [&](const Error& error) {
    logger.Error("[SYNC] Failed to upload", {{"category", category}, {"error", error}});
    logger.Warn("[CHECKSUM] Keeping old checksum due to upload failure", {{"category", category}});
  };
  step.on_recorded = [&] {
    if (!list.empty()) logger.Debug("[CHECKSUM] Updated after successful sync", {{"category", category}});
  };
  return RunSnapshotStep(context.parts.state.checksums, company_id, step);
}

}  // namespace brenvault::sync
