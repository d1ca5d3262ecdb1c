// "tally_probe.json": per company, what Tally's change probe said at the last run that passed, and
// the watermarks that run left, so the next run can tell "nothing changed" from one small answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "logging/logger.h"

namespace brenvault::sync {

struct ProbeBaseline {
  int64_t alt_vch_id = 0;
  int64_t alt_mst_id = 0;
  // The watermarks in config.json when the baseline was taken: a watermark moved by anything else
  // (a restored or edited file) means the baseline no longer describes what the cloud holds.
  int64_t voucher_watermark = 0;
  int64_t ledger_watermark = 0;
  std::string last_full_scan_at;  // RFC 3339 UTC: the last run that read every category whole
  // Where the next filtered voucher scan starts: the voucher watermark of the last run that passed
  // whole. A run that failed after sending moves the watermark but not this, so the changes it could
  // not finish (a deletion report the cloud refused) are seen again.
  int64_t voucher_scan_floor = 0;
  bool operator==(const ProbeBaseline&) const = default;
};

class ProbeBaselineStore {
 public:
  ProbeBaselineStore(std::string data_dir, const Logger& logger);

  void Reload();
  [[nodiscard]] std::optional<ProbeBaseline> Get(const std::string& company_id) const;
  void Set(const std::string& company_id, const ProbeBaseline& baseline);
  // The next run of the company reads everything whole.
  void Forget(const std::string& company_id);

 private:
  void LoadLocked();
  void SaveLocked();

  mutable std::shared_mutex mutex_;
  std::string path_;
  std::map<std::string, ProbeBaseline> data_;
  Logger logger_;
};

}  // namespace brenvault::sync
