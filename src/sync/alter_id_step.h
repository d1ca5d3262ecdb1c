// The alteration-ID step shared by ledgers and vouchers: the scan rows above the watermark are the
// changed records; their full payloads are fetched and sent, the watermark moves only after the
// cloud accepted them, and a delete sweep over the scan follows.
#pragma once

#include <algorithm>
#include <cstdint>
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

// The rows whose alteration ID is strictly above the watermark, and those `lacking` says the cloud
// lacks whatever their ID, stably sorted by alteration ID.
template <typename Row, typename Lacking>
std::vector<Row> ChangedAbove(const std::vector<Row>& rows, int64_t watermark, const Lacking& lacking) {
  std::vector<Row> changed;
  for (const Row& row : rows) {
    if (row.alter_id > watermark || lacking(row)) changed.push_back(row);
  }
  std::stable_sort(changed.begin(), changed.end(),
                   [](const Row& a, const Row& b) { return a.alter_id < b.alter_id; });
  return changed;
}

template <typename Row>
std::vector<Row> ChangedAbove(const std::vector<Row>& rows, int64_t watermark) {
  return ChangedAbove(rows, watermark, [](const Row&) { return false; });
}

// What differs between ledgers and vouchers: each category's run implements it over what it read.
template <typename Row, typename Record>
class AlterIDCategory {
 public:
  // `noun` ("ledger" or "voucher") names the records in the incomplete-fetch error; `send_empty`
  // says whether a change set without any GUID still goes out (as an empty list).
  AlterIDCategory(const char* noun, int64_t watermark, bool send_empty)
      : noun_(noun), watermark_(watermark), send_empty_(send_empty) {}
  AlterIDCategory(const AlterIDCategory&) = delete;
  AlterIDCategory& operator=(const AlterIDCategory&) = delete;
  virtual ~AlterIDCategory() = default;

  [[nodiscard]] const char* noun() const { return noun_; }
  [[nodiscard]] int64_t watermark() const { return watermark_; }
  [[nodiscard]] bool send_empty() const { return send_empty_; }

  // Whether the cloud lacks the record of a row at or below the watermark: a record Tally holds that
  // the known set (what the cloud holds) does not is sent again, so a whole scan heals the cloud's
  // copy after any fault. Only a whole scan can say so.
  [[nodiscard]] virtual bool CloudLacks(const Row& /*row*/) const { return false; }
  virtual void OnScanned(const std::vector<Row>& changed) = 0;
  // The full records of the changed rows, keyed by GUID.
  [[nodiscard]] virtual Result<std::map<std::string, Record>> Fetch(const std::vector<Row>& changed) = 0;
  virtual void OnFetched(const std::vector<Row>& /*changed*/, const std::vector<Record>& /*matched*/,
                         const std::vector<std::string>& /*missing*/) {}
  virtual void OnIncomplete(const std::vector<Row>& changed, const std::vector<Record>& matched,
                            const std::vector<std::string>& missing) = 0;
  // Sends the changed records; logs its own failure.
  [[nodiscard]] virtual Status Send(const std::vector<Record>& matched, int64_t next_watermark) = 0;
  // Saves the new watermark and logs it.
  virtual void Advance(int64_t next_watermark, size_t sent) = 0;
  // Reports hard deletions; answers how many.
  [[nodiscard]] virtual Result<int64_t> Sweep() = 0;

 private:
  const char* noun_;
  int64_t watermark_;
  bool send_empty_;
};

template <typename Row, typename Record>
[[nodiscard]] Result<CategoryResult> RunAlterIDStep(const std::vector<Row>& rows,
                                                    AlterIDCategory<Row, Record>& category) {
  const std::vector<Row> changed = ChangedAbove(
      rows, category.watermark(), [&category](const Row& row) { return category.CloudLacks(row); });
  category.OnScanned(changed);
  int64_t sent = 0;
  if (!changed.empty()) {
    auto by_guid = category.Fetch(changed);
    if (!by_guid) return by_guid.error();
    auto [matched, missing] = MatchChangedPayloads(changed, *by_guid);
    category.OnFetched(changed, matched, missing);
    if (!missing.empty()) {
      // Nothing is sent and the watermark holds, so the next run asks for the same records again.
      category.OnIncomplete(changed, matched, missing);
      return Error("failed to fetch full payload for " + std::to_string(missing.size()) + " changed " +
                   category.noun() + "(s)");
    }
    // Records sent to heal the cloud lie at or below the watermark: it never moves back for them.
    const int64_t next = std::max(category.watermark(), MaxAlterID(changed));
    if (!matched.empty() || category.send_empty()) {
      if (Status accepted = category.Send(matched, next); !accepted) return accepted.error();
    }
    // Only now: a watermark saved before the cloud accepted would lose these records for good.
    category.Advance(next, matched.size());
    sent = static_cast<int64_t>(matched.size());
  }
  // The sent records stay delivered and the watermark advanced even when the sweep fails.
  auto deleted = category.Sweep();
  if (!deleted) return deleted.error();
  return CategoryResult{sent + *deleted > 0, sent + *deleted};
}

}  // namespace brenvault::sync
