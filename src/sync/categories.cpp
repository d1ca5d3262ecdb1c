/*
 * Builds the fixed table of categories that a company's run sends and hands it out as a span.
 * Three rows use the small wrappers here, which read a whole list from Tally and pass it, with its
 * endpoint and an error text, to SyncSnapshotCategory; the ledger and voucher rows point at
 * functions declared elsewhere. Each row also carries a heading and a function for the first sync,
 * so one table serves first and later runs.
 */
#include "sync/categories.h"

#include "sync/category_sync.h"
#include "sync/snapshot_step.h"

namespace brenvault::sync {
namespace {

Result<CategoryResult> SyncGroups(const SyncContext& context, const std::string& company_id,
                                  const std::string& company_name) {
  return SyncSnapshotCategory(context, company_id, "groups", "/sync/groups",
                              context.parts.tally.GetGroups(company_name), "failed to fetch groups");
}

Result<CategoryResult> SyncStock(const SyncContext& context, const std::string& company_id,
                                 const std::string& company_name) {
  return SyncSnapshotCategory(context, company_id, "stock", "/sync/stock",
                              context.parts.tally.GetStockItems(company_name), "failed to fetch stock items");
}

Result<CategoryResult> SyncOutstanding(const SyncContext& context, const std::string& company_id,
                                       const std::string& company_name) {
  return SyncSnapshotCategory(context, company_id, "outstanding", "/sync/outstanding",
                              context.parts.tally.GetOutstanding(company_name),
                              "failed to fetch outstanding");
}

// The step numbers in the headings are typed by hand, so moving or inserting a row means
// renumbering the texts after it.
constexpr CategoryStep kCategorySteps[] = {
    {"groups", MovedBy::kMasters, SyncGroups, "[BULK] Step 1: Syncing groups via API", FirstSyncGroups},
    {"ledgers", MovedBy::kMasters, SyncLedgerCategory, "[BULK] Step 2: Bulk syncing ledgers",
     FirstSyncLedgers},
    // Stock and outstanding bills are computed from both masters and vouchers.
    {"stock", MovedBy::kEither, SyncStock, "[BULK] Step 3: Bulk syncing stock", FirstSyncStock},
    {"vouchers", MovedBy::kVouchers, SyncVoucherCategory,
     "[BULK] Step 4: Bulk syncing vouchers (all historical data, chunked)", FirstSyncVouchers},
    {"outstanding", MovedBy::kEither, SyncOutstanding, "[BULK] Step 5: Bulk syncing outstanding",
     FirstSyncOutstanding},
};

}  // namespace

// The span refers to an array with static storage, so a caller may keep it for the life of the
// program.
std::span<const CategoryStep> CategorySteps() { return kCategorySteps; }

}  // namespace brenvault::sync
