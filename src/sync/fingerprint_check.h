// The deletion check of every run: Tally's month fingerprints against the kept index (with the run's
// changes applied); only months that differ are asked per day, and only days that differ are scanned.
// What a scanned day holds replaces what the index knew of it: vouchers gone from every scanned day
// are deletions, and vouchers whose number moved without a new alteration ID are sent again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sync/voucher_day_index.h"
#include "tally/decoders.h"
#include "tally/records.h"
#include "tally/requests.h"

namespace brenvault::sync {

// Tally, as the check asks it.
struct FingerprintSource {
  std::function<Result<std::vector<tally::VoucherFingerprint>>(
      const std::string& from, const std::string& to, tally::FingerprintGrain grain,
      const std::optional<tally::AlterIDFilter>& range)>
      fingerprints;
  // Every scan row of one day ("YYYY-MM-DD"), of a range of alteration IDs when one is given; false when
  // the answer held no readable alteration ID.
  std::function<Result<bool>(const std::string& day, const std::optional<tally::AlterIDFilter>& range,
                             const std::function<void(const tally::VoucherScanEntry&)>&)>
      scan_day;
};

struct FingerprintCheck {
  // False when the fingerprints cannot be trusted this run (malformed, or contradicting the scans);
  // `reason` says why and the run scans every voucher instead.
  bool compared = false;
  std::string reason;
  IndexChanges changes;              // the run's changes, and what the scanned days showed
  DaySums days;                      // the kept day sums with the changes applied: what Tally now counts
  std::vector<std::string> deleted;  // transactions gone from Tally
  // Transactions whose record must be sent again though their alteration ID did not move (renumbered),
  // with their day.
  std::vector<tally::VoucherAlterIDProbe> resend;
  size_t months_differing = 0;
  size_t days_scanned = 0;
  bool numbers_disagree = false;  // Tally's $$Number reads numbers unlike this connector
};

// `changes` are the run's own (from the filtered scan); `from` and `to` bound both the index and Tally's
// answers. An error is Tally's own (refused, held unanswered, a busy Tally, a closed company).
Result<FingerprintCheck> CheckFingerprints(const KeptIndex& kept, IndexChanges changes,
                                           const FingerprintSource& tally, const std::string& from,
                                           const std::string& to);

}  // namespace brenvault::sync
