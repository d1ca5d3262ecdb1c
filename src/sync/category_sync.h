// The per-company steps of a sync run, each over the run's shared context.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "records/status_records.h"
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
// What the changed-vouchers path did, or, when it handed over to the whole read, why.
struct ChangedVoucherSync {
  std::optional<CategoryResult> result;  // absent: the caller runs SyncVoucherCategory
  std::string hand_over_reason;
};
// Only the vouchers whose alteration ID is above the watermark, found and fetched through Tally's
// collection filters; deletions are those changes that left the transactions. The scan reads from
// `scan_floor` (at most the watermark), so a run that failed after sending sees its changes again.
// Hands over whenever the answers do not account for everything `probed_alt_vch_id` says happened.
[[nodiscard]] Result<ChangedVoucherSync> SyncChangedVouchers(const SyncContext& context,
                                                             const std::string& company_id,
                                                             const std::string& company_name,
                                                             int64_t probed_alt_vch_id, int64_t scan_floor);
// Whether a run can look for deleted and renumbered vouchers through Tally's fingerprints: the company
// has a kept index and Tally did not refuse them within the day.
[[nodiscard]] bool CanCompareFingerprints(const SyncContext& context, const std::string& company_id);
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

// What the change probe told the first sync: where the books begin and the last voucher alteration ID
// (which bounds a day that must be read in parts).
struct InitialSyncHints {
  std::string vouchers_from = kEarliestVoucherDate;  // "YYYYMMDD"
  int64_t highest_voucher_alter_id = 0;              // 0: unknown
};

// What a first sync sent, and where its time went (all but the whole run's total).
struct FirstSyncResult {
  int64_t items = 0;
  RunTimes times;
};

// The first sync of a company: its whole history through one bulk import batch, then the change
// state seeded from exactly what was uploaded.
[[nodiscard]] Result<FirstSyncResult> SyncInitialBulk(const SyncContext& context,
                                                      const std::string& company_id,
                                                      const std::string& company_name,
                                                      const InitialSyncHints& hints = {});

}  // namespace brenvault::sync
