// The per-company steps of a sync run, each over the run's shared context.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"
#include "sync/date_windows.h"
#include "sync/sync_context.h"

namespace brenvault::sync {

// Changed ledgers by alteration ID through a delta import, deleted ledgers reported, and a full
// snapshot when the scan cannot be used.
[[nodiscard]] Result<CategoryResult> SyncLedgerCategory(const SyncContext& context,
                                                        const std::string& company_id,
                                                        const std::string& company_name);
// Changed vouchers by alteration ID, deleted vouchers reported, and the date-window path when the
// scan cannot be used.
[[nodiscard]] Result<CategoryResult> SyncVoucherCategory(const SyncContext& context,
                                                         const std::string& company_id,
                                                         const std::string& company_name);
[[nodiscard]] Result<CategoryResult> SyncLegacyVoucherCategory(const SyncContext& context,
                                                               const std::string& company_id,
                                                               const std::string& company_name);
// The range the date-window path asks Tally for.
VoucherDateRange ResolveVoucherDateRange(const SyncContext& context, const std::string& company_id,
                                         SystemTime now);

// This financial year's profit-and-loss report, sent when its checksum changed.
[[nodiscard]] Result<CategoryResult> SyncProfitAndLossReport(const SyncContext& context,
                                                             const std::string& company_id,
                                                             const std::string& company_name);
// 1 April to 31 March around the local date of `now`, as "YYYY-MM-DD".
std::pair<std::string, std::string> CurrentFinancialYearReportRange(SystemTime now);

// The first sync of a company: its whole history through one bulk import batch, then the change
// state seeded from exactly what was uploaded; answers the items sent.
[[nodiscard]] Result<int64_t> SyncInitialBulk(const SyncContext& context, const std::string& company_id,
                                              const std::string& company_name);

}  // namespace brenvault::sync
