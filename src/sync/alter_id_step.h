// The alteration-ID step shared by ledgers and vouchers: the scan rows above the watermark are the
// changed records; their full payloads are fetched and sent, the watermark moves only after the
// cloud accepted them, and a delete sweep over the scan follows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "sync/change_detection.h"
#include "sync/sync_context.h"

namespace brenvault::sync {

template <typename Row>
int64_t MaxAlterID(const std::vector<Row>& rows) {
  int64_t highest = 0;
  for (const Row& row : rows) highest = std::max(highest, row.alter_id);
  return highest;
}

// The rows whose alteration ID is strictly above the watermark, stably sorted by it.
template <typename Row>
std::vector<Row> ChangedAbove(const std::vector<Row>& rows, int64_t watermark) {
  std::vector<Row> changed;
  for (const Row& row : rows) {
    if (row.alter_id > watermark) changed.push_back(row);
  }
  std::stable_sort(changed.begin(), changed.end(),
                   [](const Row& a, const Row& b) { return a.alter_id < b.alter_id; });
  return changed;
}

// What differs between ledgers and vouchers.
template <typename Row, typename Record>
struct AlterIDCategory {
  const char* noun = "";  // "ledger" or "voucher", for the incomplete-fetch error
  int64_t watermark = 0;
  bool send_empty = false;  // whether a change set without any GUID still goes out (as an empty list)
  std::function<void(const std::vector<Row>& changed)> on_scanned;
  // The full records of the changed rows, keyed by GUID.
  std::function<Result<std::map<std::string, Record>>(const std::vector<Row>& changed)> fetch;
  std::function<void(const std::vector<Row>& changed, const std::vector<Record>& matched,
                     const std::vector<std::string>& missing)>
      on_fetched;
  std::function<void(const std::vector<Row>& changed, const std::vector<Record>& matched,
                     const std::vector<std::string>& missing)>
      on_incomplete;
  // Sends the changed records; logs its own failure.
  std::function<Status(const std::vector<Record>& matched, int64_t next_watermark)> send;
  // Saves the new watermark and logs it.
  std::function<void(int64_t next_watermark, size_t sent)> advance;
  // Reports hard deletions; answers how many.
  std::function<Result<int64_t>()> sweep;
};

template <typename Row, typename Record>
[[nodiscard]] Result<CategoryResult> RunAlterIDStep(const std::vector<Row>& rows,
                                                    const AlterIDCategory<Row, Record>& category) {
  const std::vector<Row> changed = ChangedAbove(rows, category.watermark);
  if (category.on_scanned) category.on_scanned(changed);
  int64_t sent = 0;
  if (!changed.empty()) {
    auto by_guid = category.fetch(changed);
    if (!by_guid) return by_guid.error();
    auto [matched, missing] = MatchChangedPayloads(changed, *by_guid);
    if (category.on_fetched) category.on_fetched(changed, matched, missing);
    if (!missing.empty()) {
      // Nothing is sent and the watermark holds, so the next run asks for the same records again.
      if (category.on_incomplete) category.on_incomplete(changed, matched, missing);
      return Error("failed to fetch full payload for " + std::to_string(missing.size()) + " changed " +
                   category.noun + "(s)");
    }
    const int64_t next = MaxAlterID(changed);
    if (!matched.empty() || category.send_empty) {
      if (Status accepted = category.send(matched, next); !accepted) return accepted.error();
    }
    // Only now: a watermark saved before the cloud accepted would lose these records for good.
    category.advance(next, matched.size());
    sent = static_cast<int64_t>(matched.size());
  }
  // The sent records stay delivered and the watermark advanced even when the sweep fails.
  auto deleted = category.sweep();
  if (!deleted) return deleted.error();
  return CategoryResult{sent + *deleted > 0, sent + *deleted};
}

}  // namespace brenvault::sync
