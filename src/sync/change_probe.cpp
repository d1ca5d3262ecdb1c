/*
 * Decides how much of Tally a company's run has to read, from the probe's answer, the stored
 * baseline and the current watermarks. The checks run in a fixed order and the first that fails
 * gives a full plan with its reason. Only when they all pass are the two counters compared, to
 * choose between reading changes and reading nothing.
 */
#include "sync/change_probe.h"

#include "sync/category_sync.h"
#include "sync/date_windows.h"

namespace brenvault::sync {

bool FullScanDue(const std::string& last_full_scan_at, SystemTime now, std::chrono::hours every) {
  auto last = ParseSyncTimestamp(last_full_scan_at);
  if (!last || *last > now || now - *last >= every) return true;
  // A scan on 31 March at 20:00 is only 12 hours old on 1 April at 08:00, yet the two ranges
  // differ, so a full scan is due.
  return CurrentFinancialYearReportRange(*last) != CurrentFinancialYearReportRange(now);
}

RunPlan PlanCompanyRun(const PlanInputs& inputs) {
  RunPlan plan;
  plan.baseline = inputs.baseline;
  // Returns a copy of the plan as filled so far, so a probe or probe error must be stored before
  // this is called.
  const auto full = [&plan](const char* reason) {
    plan.scope = RunScope::kFull;
    plan.vouchers_moved = plan.masters_moved = true;
    plan.full_reason = reason;
    return plan;
  };
  if (!inputs.probe) {
    plan.probe_error = inputs.probe.error().Text();
    return full("probe_failed");
  }
  plan.probe = *inputs.probe;
  if (!inputs.baseline) return full("no_baseline");
  const ProbeBaseline& base = *inputs.baseline;
  // Tally's counters only grow; smaller ones mean other books (a restored backup, another data
  // folder), whose changes the watermarks cannot describe.
  if (plan.probe->alt_vch_id < base.alt_vch_id || plan.probe->alt_mst_id < base.alt_mst_id) {
    return full("probe_went_back");
  }
  if (inputs.voucher_watermark != base.voucher_watermark ||
      inputs.ledger_watermark != base.ledger_watermark) {
    return full("watermark_moved");
  }
  // Deletions may leave the counters where they were; only a whole read finds those.
  if (FullScanDue(base.last_full_scan_at, inputs.now, inputs.full_scan_every)) return full("daily_full_scan");
  // A plain inequality is enough, because a counter below its baseline has already returned above.
  // With vouchers at 120 against 100 and masters equal, only vouchers_moved is set and the scope
  // is kChanges.
  plan.vouchers_moved = plan.probe->alt_vch_id != base.alt_vch_id;
  plan.masters_moved = plan.probe->alt_mst_id != base.alt_mst_id;
  plan.scope = plan.vouchers_moved || plan.masters_moved ? RunScope::kChanges : RunScope::kProbeOnly;
  return plan;
}

const char* ScopeWord(RunScope scope) {
  switch (scope) {
    case RunScope::kProbeOnly:
      return "probed_only";
    case RunScope::kChanges:
      return "changes";
    case RunScope::kFull:
      break;
  }
  return "full_scan";
}

}  // namespace brenvault::sync
