// "tally_refusals.json": the requests a Tally could not answer (an error in place of data, or no
// answer within the time-out), per Tally address, so each is asked at most once a day. A Tally that
// holds a TDL it cannot compile shows its user a dialog and waits: asking again every run would show
// it again every run.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/time_text.h"
#include "logging/logger.h"

namespace brenvault::sync {

// The kinds of request a run can do without: each has a fallback.
inline constexpr std::string_view kProbeRequest = "change_probe";
inline constexpr std::string_view kFilteredVoucherRequest = "filtered_vouchers";
inline constexpr std::string_view kDayCountRequest = "voucher_day_counts";
inline constexpr std::string_view kFingerprintRequest = "voucher_fingerprints";

inline constexpr std::chrono::hours kRefusalMemory{24};

class RefusedRequests {
 public:
  RefusedRequests(std::string data_dir, const Logger& logger);

  // Why `tally` could not answer `kind`, while that is less than a day old.
  [[nodiscard]] std::optional<std::string> Refusal(const std::string& tally, std::string_view kind,
                                                   SystemTime now) const;
  // Remembers the refusal for a day; the file is replaced atomically.
  void Remember(const std::string& tally, std::string_view kind, const std::string& reason, SystemTime now);

 private:
  struct Entry {
    std::string since;  // RFC 3339 UTC
    std::string reason;
  };
  void Load();
  void SaveLocked() const;

  mutable std::mutex mutex_;
  std::string path_;
  std::map<std::string, Entry> entries_;  // "<tally> <kind>"
  Logger logger_;
};

}  // namespace brenvault::sync
