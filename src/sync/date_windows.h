// Voucher date logic: the range of the date-window path, and the monthly windows of the first
// full fetch, halved on failure down to single days.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "tally/records.h"

namespace brenvault::sync {

// The earliest voucher date any read asks Tally for.
inline constexpr char kEarliestVoucherDate[] = "20000101";

struct VoucherDateWindow {
  std::chrono::sys_days from;
  std::chrono::sys_days to;
  [[nodiscard]] std::string FromDate() const;
  [[nodiscard]] std::string ToDate() const;
};

struct VoucherDateRange {
  std::string from;  // YYYYMMDD
  std::string to;
  std::string source;  // "lastChecked", "lastSyncAt", "backendLastSyncAt" or "fallback30Days"
};

using WindowFetch = std::function<Result<std::vector<tally::Voucher>>(
    const std::string& company, const std::string& from, const std::string& to)>;
// Takes one window's vouchers, in window order.
using WindowSink = std::function<void(std::vector<tally::Voucher>&& window)>;

[[nodiscard]] Result<SystemTime> ParseSyncTimestamp(const std::string& text);
VoucherDateRange ComputeVoucherDateRange(SystemTime now, const std::string& last_checked,
                                         const std::string& last_sync_at,
                                         const std::string& backend_last_sync_at);
// "YYYYMMDD" for a day.
std::string CompactDate(std::chrono::sys_days day);
// Today's local date as "YYYYMMDD".
std::string LocalCompactDate(SystemTime now);
[[nodiscard]] Result<std::chrono::sys_days> ParseVoucherWindowDate(const std::string& text);
[[nodiscard]] Result<std::vector<VoucherDateWindow>> MonthlyVoucherDateWindows(const std::string& from,
                                                                               const std::string& to);
std::pair<VoucherDateWindow, VoucherDateWindow> SplitVoucherDateWindow(const VoucherDateWindow& window);
[[nodiscard]] Result<std::vector<tally::Voucher>> FetchVoucherWindowWithFallback(
    const std::string& company, const VoucherDateWindow& window, const WindowFetch& fetch,
    const Logger& logger);
// Every voucher from `from` to `to`, month by month (a failing window is halved down to single days),
// each window handed to `sink` as it arrives: memory holds one window, not the history.
[[nodiscard]] Status StreamInitialVouchersChunked(const std::string& company, const std::string& from,
                                                  const std::string& to, const WindowFetch& fetch,
                                                  const Logger& logger, const WindowSink& sink);
// How the first sync cuts the history: windows sized from the vouchers per day the last one held, so
// each answer stays near a target instead of whatever a calendar month happens to hold.
struct VoucherWindowSizing {
  int64_t target_vouchers = 4000;  // per answer; ~3 MB of Tally's voucher XML
  int first_days = 7;
  // Whatever the last window held, never longer than this: the next window may be the first of a
  // busy stretch (or of the history, after empty ones), which its predecessors cannot foresee.
  int max_days = 14;
  // A single day that fails (more vouchers than Tally can answer at once) is asked for again by
  // ranges of alteration IDs up to this one (the probe's last voucher alteration ID); 0 leaves a
  // failing day a failure.
  int64_t highest_alter_id = 0;
  // One day's vouchers whose alteration IDs lie in (above, up_to]; no upper bound when absent.
  std::function<Result<std::vector<tally::Voucher>>(const std::string& company, const std::string& day,
                                                    int64_t above, std::optional<int64_t> up_to)>
      day_fetch;
  // One day's count and its least and greatest alteration ID, from Tally's own aggregate: a day too
  // big for one answer is cut into as many equal ranges of IDs as the target needs, without reading
  // the day twice. Each range that still fails is halved.
  std::function<Result<tally::VoucherFingerprint>(const std::string& company, const std::string& day)>
      day_span;
  // One day's alteration IDs, ascending, from a light scan of that day: when the span cannot be had,
  // a day too big for one answer is asked for in ranges of at most the target.
  std::function<Result<std::vector<int64_t>>(const std::string& company, const std::string& day)>
      day_alter_ids;
  // How many vouchers each day from `from` to `to` (both "YYYYMMDD") holds, days without any left
  // out. With it, each window is cut from the counts to hold at most the target (a busy stretch is
  // seen before it is asked for) and a day above the target goes straight to the parts above; without
  // it, or when it fails, windows are sized from the last window's density.
  std::function<Result<std::vector<tally::VoucherDayCount>>(const std::string& company,
                                                            const std::string& from, const std::string& to)>
      day_counts;
  int count_span_days = 366;  // the days one count request covers
};

// Windows cut from Tally's own count of vouchers per day, asked for one span of days at a time: each
// window holds at most the target (a day above it is a window of its own), however the history is
// spread. Once the counts cannot be had (an older Tally, an answer that does not read) every later
// call gives that error.
class VoucherDayPlanner {
 public:
  // Rows for the days from `from` to `to` ("YYYYMMDD"), days without vouchers left out.
  using DayCounts = std::function<Result<std::vector<tally::VoucherDayCount>>(const std::string& from,
                                                                              const std::string& to)>;
  struct Window {
    VoucherDateWindow window;
    int64_t expected = 0;  // vouchers the counts promise
  };
  VoucherDayPlanner(DayCounts counts, std::chrono::sys_days end, int64_t target, int span_days);
  [[nodiscard]] Result<Window> Next(std::chrono::sys_days cursor);

 private:
  [[nodiscard]] int64_t CountOn(std::chrono::sys_days day) const;
  [[nodiscard]] Status Load(std::chrono::sys_days cursor);

  DayCounts counts_of_;
  std::chrono::sys_days end_;
  int64_t target_;
  int span_days_;
  std::optional<std::chrono::sys_days> covered_to_;
  std::map<std::chrono::sys_days, int64_t> counts_;
  std::optional<Error> failure_;
};

// The next window's length in days: about the target at the last window's density (`count` vouchers
// over `days` days), at most twice `last_days`, within [1, max_days].
int NextVoucherWindowDays(int64_t count, int days, const VoucherWindowSizing& sizing, int last_days = 0);

// Every voucher from `from` to `to` in windows sized as above, each handed to `sink` as it arrives; a
// failing window is halved, and a failing day split by alteration IDs when the sizing allows.
[[nodiscard]] Status StreamInitialVouchersSized(const std::string& company, const std::string& from,
                                                const std::string& to, const WindowFetch& fetch,
                                                const Logger& logger, const WindowSink& sink,
                                                const VoucherWindowSizing& sizing);

// The same, collected.
[[nodiscard]] Result<std::vector<tally::Voucher>> FetchInitialVouchersChunked(const std::string& company,
                                                                              const std::string& from,
                                                                              const std::string& to,
                                                                              const WindowFetch& fetch,
                                                                              const Logger& logger);

}  // namespace brenvault::sync
