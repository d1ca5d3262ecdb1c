// Voucher date logic: the range of the date-window path, and the monthly windows of the first
// full fetch, halved on failure down to single days.
#pragma once

#include <chrono>
#include <functional>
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
// The same, collected.
[[nodiscard]] Result<std::vector<tally::Voucher>> FetchInitialVouchersChunked(const std::string& company,
                                                                              const std::string& from,
                                                                              const std::string& to,
                                                                              const WindowFetch& fetch,
                                                                              const Logger& logger);

}  // namespace brenvault::sync
