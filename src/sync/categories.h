// The categories a company's run sends, in the order it sends them. A row says which of Tally's
// alteration counters tells that the category may have changed, how a later run reads and sends
// it, and how the first sync puts it into its one batch; a new category is a new row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sync/sync_context.h"

namespace brenvault::sync {

// The first sync's batch of one company (initial_bulk.cpp).
class InitialBulkRun;

enum class MovedBy { kMasters, kVouchers, kEither };

struct CategoryStep {
  std::string_view name;
  MovedBy moved_by;
  // A run after the first: reads the category and sends what changed.
  Result<CategoryResult> (*sync)(const SyncContext& context, const std::string& company_id,
                                 const std::string& company_name);
  // The first sync: the heading it logs, and its part of the batch.
  const char* first_sync_heading;
  Status (*first_sync)(InitialBulkRun& run);
};

std::span<const CategoryStep> CategorySteps();

// The first sync's parts (initial_bulk.cpp).
[[nodiscard]] Status FirstSyncGroups(InitialBulkRun& run);
[[nodiscard]] Status FirstSyncLedgers(InitialBulkRun& run);
[[nodiscard]] Status FirstSyncStock(InitialBulkRun& run);
[[nodiscard]] Status FirstSyncVouchers(InitialBulkRun& run);
[[nodiscard]] Status FirstSyncOutstanding(InitialBulkRun& run);

}  // namespace brenvault::sync
