/*
 * Works out which voucher dates to ask Tally for and reads a long history in pieces small enough
 * to be answered. Two streams share the work: one walks calendar months, the other sizes each
 * window by day counts from the planner or, without them, by the density of the window before.
 * Both fetch through the same halving routine, which splits a failed date range down to single
 * days; the sized stream can go on to split a day by alteration ID. Windows run in date order
 * without gap or overlap, and each goes to the sink before the next is fetched. An error that no
 * split resolves ends the stream, and windows already handed over stay with the sink.
 */
#include "sync/date_windows.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/text.h"
#include "tally/requests.h"

namespace brenvault::sync {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Measured on the steady clock, so a change of the system time during a long fetch cannot distort
// the logged duration.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// Empty, malformed and future timestamps all answer false and leave `day` unset, so the caller may
// read it only after true. An instant equal to `now` still counts. The day is the UTC day of the
// instant, whatever offset the text carried.
bool Usable(const std::string& text, SystemTime now, sys_days& day) {
  auto instant = ParseSyncTimestamp(text);
  if (!instant || *instant > now) return false;
  day = std::chrono::floor<days>(*instant);
  return true;
}

}  // namespace

// The zero padding keeps the text at eight characters, as ParseVoucherWindowDate demands: 5 March
// 2024 becomes "20240305".
std::string CompactDate(sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return FormatPrintf("%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
}

// Uses the machine's local calendar day, unlike ComputeVoucherDateRange, which counts in UTC days.
// At 20:00 UTC in a zone five hours ahead, this already gives the next day.
std::string LocalCompactDate(SystemTime now) { return CompactDate(sys_days(LocalDate(now))); }

std::string VoucherDateWindow::FromDate() const { return CompactDate(from); }
std::string VoucherDateWindow::ToDate() const { return CompactDate(to); }

Result<SystemTime> ParseSyncTimestamp(const std::string& text) {
  if (text.empty()) return Error("empty timestamp");
  auto instant = ParseRfc3339(text);
  if (!instant) return Error("invalid timestamp format: " + Quote(text));
  return *instant;
}

// Takes the first usable timestamp in the order listed, not the latest one: a valid but older
// `last_checked` wins over a newer `last_sync_at`. The third member of the result names the source
// that was chosen.
VoucherDateRange ComputeVoucherDateRange(SystemTime now, const std::string& last_checked,
                                         const std::string& last_sync_at,
                                         const std::string& backend_last_sync_at) {
  const sys_days today = std::chrono::floor<days>(now);
  const std::pair<const std::string*, const char*> candidates[] = {
      {&last_checked, "lastChecked"},
      {&last_sync_at, "lastSyncAt"},
      {&backend_last_sync_at, "backendLastSyncAt"}};
  for (const auto& [text, source] : candidates) {
    sys_days day;
    // Starts one day before the timestamp's day, so consecutive runs overlap: a last check on
    // 2024-05-10 gives a range from 20240509 up to and including today.
    if (Usable(*text, now, day)) return {CompactDate(day - days(1)), CompactDate(today), source};
  }
  return {CompactDate(std::chrono::floor<days>(now - days(30))), CompactDate(today), "fallback30Days"};
}

Result<sys_days> ParseVoucherWindowDate(const std::string& text) {
  auto cause = [&](const std::string& why) {
    return Error(why).Wrap("expected YYYYMMDD date " + Quote(text));
  };
  // This check must come before the conversions below: std::stoi throws on text without digits and
  // accepts signs and leading spaces, none of which can reach it once all eight characters are
  // known to be digits.
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) {
    return cause("parsing time " + Quote(text) + " as \"20060102\": cannot parse");
  }
  const std::chrono::year_month_day date{
      std::chrono::year(std::stoi(text.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(4, 2)))),
      std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(6, 2))))};
  // Eight digits may still name no real day: 20230229 and 20231301 are both refused here, while
  // 20240229 passes because 2024 is a leap year.
  if (!date.ok()) return cause("parsing time " + Quote(text) + ": day out of range");
  return sys_days(date);
}

// Cuts the range at month ends, both bounds inclusive. From 20240115 to 20240310 gives 15 to 31
// January, 1 to 29 February and 1 to 10 March. Equal bounds give one window of a single day; an
// inverted range is an error, not an empty list.
Result<std::vector<VoucherDateWindow>> MonthlyVoucherDateWindows(const std::string& from,
                                                                 const std::string& to) {
  auto start = ParseVoucherWindowDate(from);
  if (!start) return start.error().Wrap("invalid initial voucher from date");
  auto end = ParseVoucherWindowDate(to);
  if (!end) return end.error().Wrap("invalid initial voucher to date");
  if (*end < *start) return Error("initial voucher date range is inverted: from " + from + " to " + to);
  std::vector<VoucherDateWindow> windows;
  for (sys_days cursor = *start; cursor <= *end;) {
    const std::chrono::year_month_day ymd(cursor);
    const sys_days month_end = sys_days(ymd.year() / ymd.month() / std::chrono::last);
    const sys_days window_end = std::min(month_end, *end);
    windows.push_back({cursor, window_end});
    cursor = window_end + days(1);
  }
  return windows;
}

// Halves an inclusive window, the left half taking the extra day when the count is odd: 1 to 31
// January has a span of 30, so it becomes 1 to 16 and 17 to 31. The window must cover at least two
// days; for a single day the right half would start after its own end.
std::pair<VoucherDateWindow, VoucherDateWindow> SplitVoucherDateWindow(const VoucherDateWindow& window) {
  const int64_t span = (window.to - window.from).count();
  const sys_days middle = window.from + days(span / 2);
  return {{window.from, middle}, {middle + days(1), window.to}};
}

namespace {

// What to do when a single day fails: nothing (the failure stands) or another way of asking for it.
using FailedDay =
    std::function<Result<std::vector<tally::Voucher>>(const std::string& day, const Error& error)>;

// Asks for the whole window first and splits only on failure, whatever the error was. Each half
// goes through the same steps, so a 31-day month reaches single days after at most five halvings.
// The vouchers of the two halves are joined left before right, which keeps the pieces in date
// order. `log_success` is off for callers that log the finished window themselves.
Result<std::vector<tally::Voucher>> FetchHalvingOnFailure(const std::string& company,
                                                          const VoucherDateWindow& window,
                                                          const WindowFetch& fetch, const Logger& logger,
                                                          const FailedDay& failed_day, bool log_success) {
  const auto started = std::chrono::steady_clock::now();
  auto vouchers = fetch(company, window.FromDate(), window.ToDate());
  if (vouchers) {
    if (log_success) {
      logger.Info("[BULK] Initial voucher range fetched", {{"company", company},
                                                           {"from", window.FromDate()},
                                                           {"to", window.ToDate()},
                                                           {"count", vouchers->size()},
                                                           {"durationMs", MillisecondsSince(started)}});
    }
    return vouchers;
  }
  // A single day has no halves, so the recursion must stop here. An empty `failed_day` lets the
  // error stand, wrapped with company and dates; otherwise its answer, success or failure,
  // replaces the failed one.
  if (window.from == window.to) {
    if (failed_day) return failed_day(window.FromDate(), vouchers.error());
    return vouchers.error().Wrap("failed to fetch initial vouchers for company " + Quote(company) + " from " +
                                 window.FromDate() + " to " + window.ToDate());
  }
  const auto [left, right] = SplitVoucherDateWindow(window);
  logger.Warn("[BULK] Initial voucher range failed; splitting", {{"company", company},
                                                                 {"from", window.FromDate()},
                                                                 {"to", window.ToDate()},
                                                                 {"leftFrom", left.FromDate()},
                                                                 {"leftTo", left.ToDate()},
                                                                 {"rightFrom", right.FromDate()},
                                                                 {"rightTo", right.ToDate()},
                                                                 {"error", vouchers.error()}});
  // The right half is not asked for once the left has failed for good: a window is answered
  // complete or not at all.
  auto first = FetchHalvingOnFailure(company, left, fetch, logger, failed_day, log_success);
  if (!first) return first.error();
  auto second = FetchHalvingOnFailure(company, right, fetch, logger, failed_day, log_success);
  if (!second) return second.error();
  first->insert(first->end(), std::make_move_iterator(second->begin()),
                std::make_move_iterator(second->end()));
  return first;
}

}  // namespace

Result<std::vector<tally::Voucher>> FetchVoucherWindowWithFallback(const std::string& company,
                                                                   const VoucherDateWindow& window,
                                                                   const WindowFetch& fetch,
                                                                   const Logger& logger) {
  return FetchHalvingOnFailure(company, window, fetch, logger, nullptr, /*log_success=*/true);
}

// Feeds the sink one calendar month at a time, including months without vouchers. A failing month
// returns its error after the earlier months have already been passed on, so the caller must not
// take what the sink holds as complete unless the status is a success.
Status StreamInitialVouchersChunked(const std::string& company, const std::string& from,
                                    const std::string& to, const WindowFetch& fetch, const Logger& logger,
                                    const WindowSink& sink) {
  auto windows = MonthlyVoucherDateWindows(from, to);
  if (!windows) return windows.error();
  logger.Info("[BULK] Initial voucher chunking started", {{"company", company},
                                                          {"from", from},
                                                          {"to", to},
                                                          {"chunkPolicy", "monthly_recursive_split"},
                                                          {"chunkCount", windows->size()}});
  size_t count = 0;
  for (size_t i = 0; i < windows->size(); ++i) {
    const VoucherDateWindow& window = (*windows)[i];
    const auto started = std::chrono::steady_clock::now();
    auto vouchers = FetchVoucherWindowWithFallback(company, window, fetch, logger);
    if (!vouchers) return vouchers.error();
    logger.Info("[BULK] Initial voucher month chunk completed", {{"company", company},
                                                                 {"chunkIndex", i + 1},
                                                                 {"chunkCount", windows->size()},
                                                                 {"from", window.FromDate()},
                                                                 {"to", window.ToDate()},
                                                                 {"count", vouchers->size()},
                                                                 {"durationMs", MillisecondsSince(started)}});
    // The size is added before the move, since the sink may empty the vector.
    count += vouchers->size();
    sink(std::move(*vouchers));
  }
  logger.Info("[BULK] Initial voucher chunking completed",
              {{"company", company}, {"from", from}, {"to", to}, {"count", count}});
  return Ok();
}

// Scales the last window's density to the target, but never beyond twice the longer of `days` and
// `last_days`, nor beyond `max_days`. With a target of 1000 and a large `max_days`, 400 vouchers
// in 10 days suggest 25 days, which the doubling limit cuts to 20; 5000 vouchers in 10 days give
// 2. An empty window says nothing about density, so the length grows to the limit.
int NextVoucherWindowDays(int64_t count, int days, const VoucherWindowSizing& sizing, int last_days) {
  // The outer maximum keeps the upper bound at 1 or more; std::clamp below is undefined when its
  // upper bound lies under its lower one.
  const int longest = std::max(1, std::min(std::max(days, last_days) * 2, sizing.max_days));
  if (count <= 0) return longest;
  const int64_t ideal = sizing.target_vouchers * days / count;
  return static_cast<int>(std::clamp<int64_t>(ideal, 1, longest));
}

namespace {

// Reads the vouchers of one day whose alteration IDs lie above `above` and up to and including
// `up_to`, or without upper limit when that is absent. On failure it halves the ID range and joins
// the two answers, lower IDs first.
Result<std::vector<tally::Voucher>> FetchDayByAlterID(const std::string& company, const std::string& day,
                                                      int64_t above, std::optional<int64_t> up_to,
                                                      const VoucherWindowSizing& sizing,
                                                      const Logger& logger) {
  auto vouchers = sizing.day_fetch(company, day, above, up_to);
  if (vouchers) return vouchers;
  // An open range has no end to halve towards, so the highest known ID stands in for it. From 0
  // with a highest ID of 1000, the halves are 1 to 500 and 501 upwards. When that ID is unknown
  // (0), the difference is not above 1 and the error is returned without a split.
  const int64_t bound = up_to.value_or(sizing.highest_alter_id);
  if (bound - above <= 1) {
    return vouchers.error().Wrap("failed to fetch initial vouchers for company " + Quote(company) + " on " +
                                 day + " with alteration IDs above " + std::to_string(above));
  }
  const int64_t middle = above + (bound - above) / 2;
  logger.Warn("[BULK] Initial voucher day failed; splitting by alteration ID", {{"company", company},
                                                                                {"date", day},
                                                                                {"above", above},
                                                                                {"middle", middle},
                                                                                {"error", vouchers.error()}});
  auto first = FetchDayByAlterID(company, day, above, middle, sizing, logger);
  if (!first) return first.error();
  // The upper half keeps the open end, so a voucher altered since the probe still comes back.
  auto second = FetchDayByAlterID(company, day, middle, up_to, sizing, logger);
  if (!second) return second.error();
  first->insert(first->end(), std::make_move_iterator(second->begin()),
                std::make_move_iterator(second->end()));
  return first;
}

// Fetching by ID range is required; beyond that, one source of bounds is enough: the day's span,
// its list of IDs, or the company's highest ID.
bool CanSplitDays(const VoucherWindowSizing& sizing) {
  return sizing.day_fetch && (sizing.day_span || sizing.day_alter_ids || sizing.highest_alter_id > 0);
}

// A day too big for one answer: its alteration IDs from a light scan of the day, then its vouchers in
// ranges of at most the target; without the scan, the ID range halved until the pieces fit.
// A day in equal ranges of alteration IDs between its least and greatest, as many as its count needs;
// nothing when its span cannot be had.
std::optional<Result<std::vector<tally::Voucher>>> FetchDayBySpan(const std::string& company,
                                                                  const std::string& day,
                                                                  const VoucherWindowSizing& sizing,
                                                                  const Logger& logger) {
  if (!sizing.day_span) return std::nullopt;
  auto span = sizing.day_span(company, day);
  // A day without vouchers or with reversed bounds cannot be divided, so the caller moves on to
  // its next method. Only a failed request is logged.
  if (!span || span->count <= 0 || span->alter_id_max < span->alter_id_min) {
    if (!span) {
      logger.Warn("[BULK] Initial voucher day span unavailable; reading the day's alteration IDs",
                  {{"company", company}, {"date", day}, {"error", span.error()}});
    }
    return std::nullopt;
  }
  const int64_t target = std::max<int64_t>(1, sizing.target_vouchers);
  // Both divisions round up. With 2500 vouchers, a target of 1000 and IDs 101 to 1000, there are 3
  // parts of width 300: 101 to 400, 401 to 700, and 701 upwards. The ranges are equal in IDs, not
  // in vouchers, so one may hold more than the target; if it then fails, FetchDayByAlterID halves
  // it.
  const int64_t parts = (span->count + target - 1) / target;
  const int64_t width = (span->alter_id_max - span->alter_id_min + parts) / parts;
  logger.Info("[BULK] Initial voucher day read in parts by alteration ID",
              {{"company", company}, {"date", day}, {"count", span->count}, {"parts", parts}});
  std::vector<tally::Voucher> all;
  // The lower bound is exclusive, so starting one below the least ID keeps that voucher in the
  // first range.
  int64_t above = span->alter_id_min - 1;
  for (int64_t part = 0; part < parts; ++part) {
    // The last range stays open: a voucher of the day altered since the span still comes back.
    const std::optional<int64_t> up_to =
        part + 1 < parts ? std::optional<int64_t>(above + width) : std::nullopt;
    auto fetched = FetchDayByAlterID(company, day, above, up_to, sizing, logger);
    // Returned as a filled optional: once the parts are being read, a failure is the day's answer
    // and the caller does not try its other methods.
    if (!fetched) return Result<std::vector<tally::Voucher>>(fetched.error());
    all.insert(all.end(), std::make_move_iterator(fetched->begin()), std::make_move_iterator(fetched->end()));
    above += width;
  }
  return Result<std::vector<tally::Voucher>>(std::move(all));
}

Result<std::vector<tally::Voucher>> FetchDayInParts(const std::string& company, const std::string& day,
                                                    const VoucherWindowSizing& sizing, const Logger& logger) {
  // The condition tests whether the span method applied, not whether it succeeded, so an error
  // from it is returned here as well.
  if (auto by_span = FetchDayBySpan(company, day, sizing, logger)) return std::move(*by_span);
  if (sizing.day_alter_ids) {
    auto ids = sizing.day_alter_ids(company, day);
    if (ids && !ids->empty()) {
      logger.Info("[BULK] Initial voucher day read in parts by alteration ID",
                  {{"company", company}, {"date", day}, {"scanned", ids->size()}});
      std::vector<tally::Voucher> all;
      const auto target = static_cast<size_t>(std::max<int64_t>(1, sizing.target_vouchers));
      // The list must be in ascending order, because its elements serve as range bounds. With IDs
      // 5, 9, 12, 20, 31 and a target of 2, the ranges are 5 to 9, 10 to 20, and 21 upwards.
      int64_t above = ids->front() - 1;
      for (size_t start = 0; start < ids->size(); start += target) {
        const size_t end = std::min(ids->size(), start + target);
        // The last range stays open: a voucher of the day altered since the scan still comes back.
        const std::optional<int64_t> up_to =
            end < ids->size() ? std::optional<int64_t>((*ids)[end - 1]) : std::nullopt;
        auto part = FetchDayByAlterID(company, day, above, up_to, sizing, logger);
        if (!part) return part.error();
        all.insert(all.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
        above = (*ids)[end - 1];
      }
      return all;
    }
    if (!ids) {
      logger.Warn("[BULK] Initial voucher day scan failed; splitting by alteration ID",
                  {{"company", company}, {"date", day}, {"error", ids.error()}});
    }
  }
  // Last resort, reached when there is no span and the ID scan is absent, failed or came back
  // empty: the whole day is asked for in one request and halved by ID only if that fails.
  return FetchDayByAlterID(company, day, 0, std::nullopt, sizing, logger);
}

// Halves by date first; only a single day that still fails is read by alteration ID, and only when
// the settings allow it. Otherwise the handler stays empty and the day's error stands.
Result<std::vector<tally::Voucher>> FetchSizedWindow(const std::string& company,
                                                     const VoucherDateWindow& window,
                                                     const WindowFetch& fetch, const Logger& logger,
                                                     const VoucherWindowSizing& sizing) {
  FailedDay by_alter_id;
  if (CanSplitDays(sizing)) {
    by_alter_id = [&](const std::string& day, const Error&) {
      return FetchDayInParts(company, day, sizing, logger);
    };
  }
  return FetchHalvingOnFailure(company, window, fetch, logger, by_alter_id, /*log_success=*/false);
}

// The days from the window's first voucher to its end: a history that begins inside a window must not
// make its density look smaller than it is.
int OccupiedDays(const VoucherDateWindow& window, const std::vector<tally::Voucher>& vouchers) {
  if (vouchers.empty()) return static_cast<int>((window.to - window.from).count()) + 1;
  // "YYYY-MM-DD" texts order as their days do: the earliest is found without parsing every voucher's.
  std::string from = window.FromDate();
  // Inserting at the later position first leaves the earlier one unshifted: "20240115" becomes
  // "2024-01-15".
  from.insert(6, 1, '-').insert(4, 1, '-');
  std::string_view earliest;
  for (const tally::Voucher& voucher : vouchers) {
    const std::string_view date = voucher.date;
    if (date.size() == from.size() && date >= from && (earliest.empty() || date < earliest)) earliest = date;
  }
  // Starting from the window's end keeps the result at 1 or more for a list with vouchers, even if
  // none has a date that can be used. For 1 to 30 April with the first voucher on the 21st, the
  // answer is 10 days, not 30.
  sys_days first = window.to;
  std::string compact(earliest);
  std::erase(compact, '-');
  if (auto day = ParseVoucherWindowDate(compact)) first = std::min(first, *day);
  return static_cast<int>((window.to - first).count()) + 1;
}

}  // namespace

// Target and span are raised to at least 1, so each load covers at least the cursor's own day.
VoucherDayPlanner::VoucherDayPlanner(DayCounts counts, sys_days end, int64_t target, int span_days)
    : counts_of_(std::move(counts)),
      end_(end),
      target_(std::max<int64_t>(1, target)),
      span_days_(std::max(1, span_days)) {}

// Returns the longest run of days from `cursor` whose counts add up to at most the target. With
// daily counts of 300, 400, 0 and 500 and a target of 1000, it takes three days and expects 700.
// Cursors must move forward and stay within the end date, since loading a new span discards the
// counts of the old one. The first failure is kept and answered on later calls without asking
// again.
Result<VoucherDayPlanner::Window> VoucherDayPlanner::Next(sys_days cursor) {
  if (failure_) return *failure_;
  if (!counts_of_) return Error("no voucher day counts");
  if (!covered_to_ || cursor > *covered_to_) {
    if (Status loaded = Load(cursor); !loaded) {
      failure_ = loaded.error();
      return *failure_;
    }
  }
  // The first day is taken whatever its count, so the plan always advances. If that day alone is
  // above the target, the loop adds nothing, not even an empty day, and the window stays a single
  // day.
  Window next{{cursor, cursor}, CountOn(cursor)};
  // A window stops at the last loaded day even with room to spare; the next call loads the days
  // after it.
  while (next.window.to < *covered_to_) {
    const int64_t more = CountOn(next.window.to + days(1));
    if (next.expected + more > target_) break;
    next.expected += more;
    next.window.to += days(1);
  }
  return next;
}

// A day without a row counts as having no vouchers.
int64_t VoucherDayPlanner::CountOn(sys_days day) const {
  const auto found = counts_.find(day);
  return found == counts_.end() ? 0 : found->second;
}

Status VoucherDayPlanner::Load(sys_days cursor) {
  const sys_days to = std::min(end_, cursor + days(span_days_ - 1));
  auto rows = counts_of_(CompactDate(cursor), CompactDate(to));
  if (!rows) return rows.error();
  // Counts are replaced, not extended. Rows outside the requested days are dropped, and several
  // rows for one day add up. A date that cannot be read fails the whole load before `covered_to_`
  // moves.
  counts_.clear();
  for (const tally::VoucherDayCount& row : *rows) {
    std::string compact = row.date;
    std::erase(compact, '-');
    auto day = ParseVoucherWindowDate(compact);
    if (!day) return day.error().Wrap("voucher day count");
    if (*day >= cursor && *day <= to) counts_[*day] += row.count;
  }
  covered_to_ = to;
  return Ok();
}

Status StreamInitialVouchersSized(const std::string& company, const std::string& from, const std::string& to,
                                  const WindowFetch& fetch, const Logger& logger, const WindowSink& sink,
                                  const VoucherWindowSizing& sizing) {
  auto start = ParseVoucherWindowDate(from);
  if (!start) return start.error().Wrap("invalid initial voucher from date");
  auto end = ParseVoucherWindowDate(to);
  if (!end) return end.error().Wrap("invalid initial voucher to date");
  if (*end < *start) return Error("initial voucher date range is inverted: from " + from + " to " + to);
  logger.Info("[BULK] Initial voucher chunking started", {{"company", company},
                                                          {"from", from},
                                                          {"to", to},
                                                          {"chunkPolicy", "sized_recursive_split"},
                                                          {"targetVouchers", sizing.target_vouchers}});
  VoucherDayPlanner::DayCounts counts;
  if (sizing.day_counts) {
    counts = [&](const std::string& from_day, const std::string& to_day) {
      return sizing.day_counts(company, from_day, to_day);
    };
  }
  // The planner's callback refers to `company` and `sizing`, which outlive it because the planner
  // is local to this call.
  VoucherDayPlanner plan(std::move(counts), *end, sizing.target_vouchers, sizing.count_span_days);
  bool planning = bool(sizing.day_counts);
  size_t count = 0;
  size_t index = 0;
  int length = std::max(1, sizing.first_days);
  for (sys_days cursor = *start; cursor <= *end;) {
    std::optional<VoucherDayPlanner::Window> planned;
    if (planning) {
      auto next = plan.Next(cursor);
      if (next) {
        planned = *next;
      } else {
        // One failed count request turns planning off for the rest of the run. Windows already
        // delivered stay valid, and the walk goes on from the same cursor with `length`.
        planning = false;
        logger.Warn("[BULK] Voucher day counts unavailable; sizing windows from the last window",
                    {{"company", company}, {"error", next.error()}});
      }
    }
    const VoucherDateWindow window =
        planned ? planned->window : VoucherDateWindow{cursor, std::min(*end, cursor + days(length - 1))};
    const auto started = std::chrono::steady_clock::now();
    // A day the counts put above the target is never asked for whole: that one answer is the one
    // that would make Tally run out of memory.
    const bool oversized_day = planned && planned->expected > sizing.target_vouchers && CanSplitDays(sizing);
    auto vouchers = oversized_day ? FetchDayInParts(company, window.FromDate(), sizing, logger)
                                  : FetchSizedWindow(company, window, fetch, logger, sizing);
    if (!vouchers) return vouchers.error();
    // `length` is updated after planned windows too, so a later loss of the counts continues from
    // recent density. The full window length is passed beside the occupied days: if a 30-day
    // window has its first voucher on the last day, density is taken over 1 day, but the growth
    // limit is still 60 days rather than 2.
    const int window_days = static_cast<int>((window.to - window.from).count()) + 1;
    length = NextVoucherWindowDays(static_cast<int64_t>(vouchers->size()), OccupiedDays(window, *vouchers),
                                   sizing, window_days);
    logger.Info("[BULK] Initial voucher window completed", {{"company", company},
                                                            {"chunkIndex", ++index},
                                                            {"from", window.FromDate()},
                                                            {"to", window.ToDate()},
                                                            {"count", vouchers->size()},
                                                            {"durationMs", MillisecondsSince(started)},
                                                            {"nextDays", length}});
    count += vouchers->size();
    sink(std::move(*vouchers));
    // Continues from the window actually read, which a plan may have made shorter or longer than
    // `length`.
    cursor = window.to + days(1);
  }
  logger.Info("[BULK] Initial voucher chunking completed",
              {{"company", company}, {"from", from}, {"to", to}, {"count", count}, {"chunkCount", index}});
  return Ok();
}

// Gathers the monthly stream into one list, so the whole history is held in memory at once. On
// failure the months already read are discarded and only the error is returned.
Result<std::vector<tally::Voucher>> FetchInitialVouchersChunked(const std::string& company,
                                                                const std::string& from,
                                                                const std::string& to,
                                                                const WindowFetch& fetch,
                                                                const Logger& logger) {
  std::vector<tally::Voucher> all;
  Status fetched = StreamInitialVouchersChunked(
      company, from, to, fetch, logger, [&all](std::vector<tally::Voucher>&& window) {
        all.insert(all.end(), std::make_move_iterator(window.begin()), std::make_move_iterator(window.end()));
      });
  if (!fetched) return fetched.error();
  return all;
}

}  // namespace brenvault::sync
