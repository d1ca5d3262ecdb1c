// Whether a company's run must read Tally at all: the company object's last alteration IDs against
// what the last run that passed saw. Nothing moved: nothing to ask. Something moved: only the records
// above the watermarks. Anything doubtful: the whole read, as if there were no probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/time_text.h"
#include "sync/probe_baseline_store.h"
#include "tally/records.h"

namespace brenvault::sync {

inline constexpr std::chrono::hours kDefaultFullScanInterval{24};

enum class RunScope {
  kFull,       // every category read whole, with the delete sweeps
  kProbeOnly,  // nothing changed: no category asks Tally anything
  kChanges,    // only what moved: records above the watermarks
};

struct RunPlan {
  RunScope scope = RunScope::kFull;
  bool vouchers_moved = true;
  bool masters_moved = true;
  // Why the whole read: "no_baseline", "probe_failed", "probe_went_back", "watermark_moved",
  // "daily_full_scan"; empty otherwise.
  std::string full_reason;
  std::string probe_error;  // the probe's error when it failed
  std::optional<tally::CompanyChangeProbe> probe;
  std::optional<ProbeBaseline> baseline;  // what the plan was decided against
};

struct PlanInputs {
  Result<tally::CompanyChangeProbe> probe = Error("not probed");
  std::optional<ProbeBaseline> baseline;
  int64_t voucher_watermark = 0;
  int64_t ledger_watermark = 0;
  SystemTime now;
  std::chrono::hours full_scan_every = kDefaultFullScanInterval;
};

// The decision table, in one place.
RunPlan PlanCompanyRun(const PlanInputs& inputs);

// Whether the last whole read is too old: unreadable, in the future, older than the interval, or in
// another financial year (the profit-and-loss report's range moves then).
bool FullScanDue(const std::string& last_full_scan_at, SystemTime now, std::chrono::hours every);

// The words status and logs use for a plan: "probed_only", "changes" or "full_scan".
const char* ScopeWord(RunScope scope);

}  // namespace brenvault::sync
