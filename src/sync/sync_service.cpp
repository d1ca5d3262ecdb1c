#include "sync/sync_service.h"

#include <algorithm>
#include <cmath>

#include "api/endpoints.h"
#include "sync/categories.h"
#include "sync/category_sync.h"
#include "sync/change_probe.h"

namespace brenvault::sync {

StateStores::StateStores(const std::string& data_dir, const Logger& logger, const Clock& clock)
    : checksums(data_dir, logger, clock),
      voucher_ids(kVoucherIDStoreNames, data_dir, logger, clock),
      ledger_ids(kLedgerIDStoreNames, data_dir, logger, clock),
      probes(data_dir, logger),
      refusals(data_dir, logger),
      voucher_days(data_dir, logger) {}

Service::Service(SyncCollaborators parts, const Logger& logger, SyncOptions options)
    : context_{parts, logger.With({{"component", "SyncService"}}), options.scheduler, options.poll, {}, {}},
      options_(std::move(options)) {
  const std::string last = parts.store.GetLastSyncAt();
  status_.last_sync_at = last.empty() ? std::nullopt : std::optional<std::string>(last);
  status_.last_sync_status = parts.store.GetLastSyncStatus();
  context_.report_category = [this](std::string_view category) {
    std::lock_guard lock(mutex_);
    if (!status_.progress) return;
    status_.progress->category = category;
    ClearShareDone();
  };
  context_.report_progress = [this](int64_t done, int64_t total) {
    const auto now = context_.time->Ticks();
    std::lock_guard lock(mutex_);
    if (status_.progress) ShowShareDone(done, total, now);
  };
}

Service::~Service() {
  // This releases mutex_ before the timers are destroyed. A run in progress needs that mutex to
  // finish, so waiting for it with the lock held would never end.
  StopAutoSync();
  // A run in progress finishes first.
  auto_runs_.clear();
}

void Service::ClearShareDone() {
  status_.progress->done.reset();
  status_.progress->total.reset();
  status_.progress->seconds_left.reset();
  progress_started_.reset();
}

// The time left is the rest at the rate so far, once there is a rate: never negative, never more
// than a month (a stalled Tally gives no honest estimate, and the page then says none).
void SetShareDone(SyncProgress& progress, int64_t done, int64_t total, double elapsed_seconds) {
  progress.seconds_left.reset();
  if (total <= 0) {
    progress.done.reset();
    progress.total.reset();
    return;
  }
  done = std::clamp<int64_t>(done, 0, total);
  progress.done = done;
  progress.total = total;
  constexpr double kMonthSeconds = 30.0 * 24 * 3600;
  if (done > 0 && elapsed_seconds >= 1.0) {
    const double left = static_cast<double>(total - done) * elapsed_seconds / static_cast<double>(done);
    if (left <= kMonthSeconds) progress.seconds_left = std::llround(left);
  }
}

void Service::ShowShareDone(int64_t done, int64_t total, std::chrono::steady_clock::time_point now) {
  if (!progress_started_) progress_started_ = now;
  SetShareDone(*status_.progress, done, total,
               std::chrono::duration<double>(now - *progress_started_).count());
  if (!status_.progress->total) progress_started_.reset();
}

SyncStatus Service::GetStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

SyncStatus Service::SyncAutoNow() { return SyncNow(Mode::kAuto); }
SyncStatus Service::SyncManualNow() { return SyncNow(Mode::kManual); }

// Does one whole run on the calling thread and returns the final status. If another run is under
// way, the caller gets the status of that run instead, with is_running still set.
SyncStatus Service::SyncNow(Mode mode) {
  {
    // Testing and setting is_running under one lock lets only one of two simultaneous callers
    // start. The lock is dropped before the long work, so the status can be read meanwhile.
    std::lock_guard lock(mutex_);
    if (status_.is_running) {
      context_.logger.Warn("Sync already in progress, skipping");
      return status_;
    }
    status_.is_running = true;
    status_.items_synced = 0;
  }
  context_.logger.Info("[SYNC] Starting multi-company sync cycle...",
                       {{"mode", mode == Mode::kAuto ? "auto" : "manual"}});
  // Stays 0 when the run ends before any company is synced, so FinishRun then reports no items.
  int64_t total = 0;
  const std::optional<Error> run_error = RunAllCompanies(mode, total);
  return FinishRun(run_error, total);
}

std::optional<Error> Service::RunAllCompanies(Mode mode, int64_t& total) {
  const Logger& logger = context_.logger;
  context_.parts.store.Reload();
  context_.parts.state.checksums.Reload();
  if (!context_.parts.store.IsPaired()) {
    logger.Error("[SYNC] Connector not paired \xE2\x80\x94 app launch will be triggered on next API call");
    return Error("connector not paired. Please pair from mobile app");
  }
  auto companies = context_.parts.tally.GetCompanies();
  if (!companies || companies->empty()) {
    Error error = companies ? Error("no companies found in Tally")
                            : companies.error().Wrap("failed to fetch Tally companies");
    logger.Error("[SYNC] Failed", {{"error", error}});
    return error;
  }
  logger.Info("[SYNC] Found companies in Tally", {{"count", companies->size()}});
  RunTotals totals;
  for (size_t i = 0; i < companies->size(); ++i) {
    const tally::Company& company = (*companies)[i];
    {
      std::lock_guard lock(mutex_);
      status_.progress = SyncProgress{};
      status_.progress->company_index = static_cast<int64_t>(i + 1);
      status_.progress->company_count = static_cast<int64_t>(companies->size());
      status_.progress->company = company.name;
      progress_started_.reset();
      if (i == 0) run_access_.clear();
    }
    SyncOneCompany(mode, company, totals);
  }
  total = totals.items;
  logger.Info("[SYNC] === Multi-company sync completed ===", {{"successCount", totals.successes},
                                                              {"failCount", totals.failures},
                                                              {"skippedAggregateCount", totals.skipped},
                                                              {"totalItemsSynced", totals.items}});
  if (totals.failures > 0 && totals.successes == 0) {
    return Error("all companies failed to sync (" + std::to_string(totals.failures) + " failures)");
  }
  return std::nullopt;
}

void Service::SyncOneCompany(Mode mode, const tally::Company& company, RunTotals& totals) {
  const Logger& logger = context_.logger;
  if (company.is_aggregate) {
    logger.Warn("[SYNC] Skipping aggregate Tally company",
                {{"company", company.name}, {"reason", "ISAGGREGATE=Yes"}});
    ++totals.skipped;
    return;
  }
  logger.Info("[SYNC] === Syncing company ===", {{"company", company.name}});
  company_started_ = context_.time->Ticks();
  auto linked = context_.parts.companies.LinkCompany(company.name);
  if (!linked) {
    logger.Error("[SYNC] Failed to link company", {{"company", company.name}, {"error", linked.error()}});
    RecordFailure(company.name, linked.error().Wrap("failed to link the company to the cloud"));
    ++totals.failures;
    return;
  }
  auto items = SyncSingleCompany(mode, *linked, company.name);
  if (!items) {
    logger.Error("[SYNC] Company sync failed", {{"company", company.name}, {"error", items.error()}});
    RecordFailure(company.name, items.error());
    ++totals.failures;
    return;
  }
  totals.items += *items;
  logger.Info("[SYNC] Company sync completed", {{"company", company.name}, {"items", *items}});
  ++totals.successes;
}

namespace {

// What a person can do about a company that could not be read.
std::string AdviceFor(const Error& error) {
  const std::string text = error.Text();
  if (text.find("is not open in Tally") != std::string::npos) {
    return "Open the company in Tally; the next sync reads it again.";
  }
  if (error.Is(ErrorCode::kTimeout) || error.Is(ErrorCode::kUnavailable)) {
    return "Tally was busy or did not answer; the next sync tries again.";
  }
  return "Nothing was changed in the cloud for this company; the next sync tries again.";
}

}  // namespace

void Service::RecordFailure(const std::string& company_name, const Error& error) {
  TallyAccess access{company_name, "failed", error.Text(), 0, {}, AdviceFor(error)};
  access.times.total_ms = context_.MillisecondsSince(company_started_);
  std::lock_guard lock(mutex_);
  std::erase_if(run_access_, [&](const TallyAccess& entry) { return entry.company == company_name; });
  run_access_.push_back(std::move(access));
}

// Writes the whole outcome under one lock, so a reader cannot see is_running cleared beside the
// results of the previous run.
SyncStatus Service::FinishRun(const std::optional<Error>& run_error, int64_t total) {
  Store& store = context_.parts.store;
  std::lock_guard lock(mutex_);
  status_.is_running = false;
  status_.progress.reset();
  status_.items_synced = total;
  status_.tally_access = std::move(run_access_);
  // A moved-from vector has no specified content, so it is cleared before the next run adds to it.
  run_access_.clear();
  if (run_error) {
    // last_sync_at is left alone on failure and goes on showing the last run that passed.
    status_.last_sync_status = "error";
    status_.last_error = run_error->Text();
    store.SetLastSyncStatus("error");
  } else {
    const std::string now = context_.Now();
    status_.last_sync_at = now;
    status_.last_sync_status = "success";
    status_.last_error.reset();
    store.SetLastSyncAt(now);
    store.SetLastSyncStatus("success");
  }
  return status_;
}

Result<int64_t> Service::SyncSingleCompany(Mode mode, const std::string& company_id,
                                           const std::string& company_name) {
  auto planned = PlanRun(company_id, company_name);
  if (!planned) return planned.error();
  const RunPlan& plan = *planned;
  if (!context_.parts.store.IsInitialSyncComplete(company_id)) {
    context_.logger.Info(mode == Mode::kAuto
                             ? "[SYNC] Initial sync detected, using bulk export path"
                             : "[SYNC] Manual sync first-seen company, using bulk export path",
                         {{"company", company_name}, {"companyID", company_id}});
    auto first = SyncInitialBulk(context_, company_id, company_name, InitialHints(plan));
    if (first && plan.probe) {
      // The first sync read everything up to the probe: the next run starts from that.
      SaveProbeBaseline(company_id, *plan.probe, context_.Now());
    }
    if (!first) return first.error();
    RecordTallyAccess(company_name, plan.probe ? "full_scan" : "full_scan_without_probe",
                      plan.probe ? "first_sync" : plan.full_reason, first->items, first->times);
    return first->items;
  }
  return SyncIncremental(company_id, company_name, plan);
}

Result<RunPlan> Service::PlanRun(const std::string& company_id, const std::string& company_name) {
  PlanInputs inputs;
  if (auto refused = context_.Refused(kProbeRequest)) {
    // Asked once a day at most: an older Tally, or one that held the probe unanswered.
    inputs.probe = Error(*refused, ErrorCode::kRefused);
  } else {
    inputs.probe = context_.parts.tally.GetCompanyChangeProbe(company_name);
    if (!inputs.probe) {
      context_.NoteRefusal(kProbeRequest, inputs.probe.error());
      // Only a Tally that answered whole but cannot serve the probe is read whole instead; a closed
      // company, a busy Tally or a probe held unanswered ends the company's run with nothing moved.
      if (!TallyCannotServe(inputs.probe.error())) {
        return inputs.probe.error().Wrap("failed to read Tally's change probe");
      }
    }
  }
  inputs.baseline = context_.parts.state.probes.Get(company_id);
  inputs.voucher_watermark = context_.parts.store.GetCompanyLastVoucherAlterID(company_id);
  inputs.ledger_watermark = context_.parts.store.GetCompanyLastLedgerAlterID(company_id);
  inputs.now = context_.clock();
  // However quiet the probe, a company is read whole this often: the bound on how long a deletion
  // Tally gives no sign of takes to reach the cloud.
  inputs.full_scan_every = std::chrono::hours(context_.parts.store.GetFullReadHours());
  RunPlan plan = PlanCompanyRun(inputs);
  if (plan.full_reason == "probe_failed") {
    // An older Tally fails this every run: say so once a day, not every half hour.
    if (FirstTimeToday(company_id, "probe_failed")) {
      context_.logger.Warn("[PROBE] Tally's change probe is unusable; reading every category whole",
                           {{"company", company_name}, {"error", plan.probe_error}});
    }
  } else if (plan.scope == RunScope::kFull) {
    context_.logger.Info("[PROBE] Reading every category whole",
                         {{"company", company_name}, {"reason", plan.full_reason}});
  }
  return plan;
}

// True once per local day for each pair of company and topic. A new key starts with an empty text,
// which equals no date, so the first call returns true. The dates are held in memory, so after a
// restart the first call returns true again.
bool Service::FirstTimeToday(const std::string& company_id, std::string_view what) {
  const std::string today = LocalCompactDate(context_.clock());
  std::string& last = warned_on_[company_id + "\n" + std::string(what)];
  if (last == today) return false;
  last = today;
  return true;
}

// To be called after the steps have passed, because it takes the watermarks they left in the
// store. The voucher watermark is stored twice: at 1200, the next filtered voucher scan also
// starts from 1200.
void Service::SaveProbeBaseline(const std::string& company_id, const tally::CompanyChangeProbe& probe,
                                const std::string& last_full_scan_at) {
  Store& store = context_.parts.store;
  const int64_t voucher_watermark = store.GetCompanyLastVoucherAlterID(company_id);
  context_.parts.state.probes.Set(
      company_id,
      ProbeBaseline{probe.alt_vch_id, probe.alt_mst_id, voucher_watermark,
                    store.GetCompanyLastLedgerAlterID(company_id), last_full_scan_at, voucher_watermark});
}

// Returns the error it was given, so a failing step can save the baseline and return in one
// statement.
Error Service::KeepBaselineAfterFailure(const std::string& company_id, const RunPlan& plan, Error error) {
  // A run of changes that failed part-way: the steps that passed moved their watermarks after the
  // cloud accepted; the old probe values stay, so the next run asks again for everything since them,
  // without taking the moved watermarks for a sign of other books. A whole read that failed leaves
  // the baseline as it was, so the next run reads whole again.
  if (plan.scope != RunScope::kChanges) return error;
  ProbeBaseline baseline = *plan.baseline;  // a run of changes always has one
  // Must come before the watermark is overwritten, since it caps the floor at the old value. With
  // floor and watermark at 900 and the store now at 950, the saved baseline has watermark 950 and
  // floor 900, so the next scan starts from 900 again.
  baseline.voucher_scan_floor = std::min(baseline.voucher_scan_floor, baseline.voucher_watermark);
  baseline.voucher_watermark = context_.parts.store.GetCompanyLastVoucherAlterID(company_id);
  baseline.ledger_watermark = context_.parts.store.GetCompanyLastLedgerAlterID(company_id);
  context_.parts.state.probes.Set(company_id, baseline);
  return error;
}

void Service::RecordTallyAccess(const std::string& company_name, std::string scope, std::string reason,
                                int64_t items, RunTimes times) {
  times.total_ms = context_.MillisecondsSince(company_started_);
  std::lock_guard lock(mutex_);
  run_access_.push_back(TallyAccess{company_name, std::move(scope), std::move(reason), items, times, ""});
}

// Narrows the first bulk sync with what the probe told. Without a probe the default hints stand.
InitialSyncHints Service::InitialHints(const RunPlan& plan) {
  InitialSyncHints hints;
  if (!plan.probe) return hints;
  // Tally keeps no voucher before the books begin; before 2000 the history is not read at all.
  if (plan.probe->books_from.size() == 10) {
    std::string books = plan.probe->books_from;
    std::erase(books, '-');
    // Without dashes, dates compare as text in calendar order: "2021-04-01" becomes "20210401".
    // The later of the default start and the start of the books is kept.
    hints.vouchers_from = std::max(hints.vouchers_from, books);
  }
  hints.highest_voucher_alter_id = plan.probe->alt_vch_id;
  return hints;
}

namespace {

// What a run with changes asks Tally for: masters' categories when masters moved, vouchers when
// vouchers moved, and the reports built from both whenever either did.
bool NeedsCategory(const RunPlan& plan, const CategoryStep& step) {
  if (plan.scope == RunScope::kFull) return true;
  if (plan.scope == RunScope::kProbeOnly) return false;
  // Only a run of changes gets this far, so the two moved flags decide. With only the masters
  // moved, voucher steps are skipped, while steps for masters and for either are run.
  switch (step.moved_by) {
    case MovedBy::kMasters:
      return plan.masters_moved;
    case MovedBy::kVouchers:
      return plan.vouchers_moved;
    case MovedBy::kEither:
      return true;
  }
  // A value outside the listed ones is read rather than skipped.
  return true;
}

}  // namespace

Result<int64_t> Service::SyncIncremental(const std::string& company_id, const std::string& company_name,
                                         const RunPlan& plan) {
  int64_t count = 0;
  bool fell_back = false;
  std::string scope = ScopeWord(plan.scope);
  std::string reason = plan.full_reason;
  if (plan.scope == RunScope::kProbeOnly) {
    context_.logger.Info("[PROBE] Nothing changed in Tally since the last run",
                         {{"company", company_name},
                          {"altVchID", plan.probe->alt_vch_id},
                          {"altMstID", plan.probe->alt_mst_id}});
  }
  // With a kept index the vouchers go by their changes and Tally's fingerprints in every run that has
  // a probe: a run where nothing moved still finds deletions, and the daily whole read leaves the
  // vouchers to the fingerprints.
  const bool fingerprints = plan.probe && plan.baseline && CanCompareFingerprints(context_, company_id);
  for (const CategoryStep& step : CategorySteps()) {
    const bool by_changes =
        step.moved_by == MovedBy::kVouchers &&
        (plan.scope == RunScope::kChanges ||
         (fingerprints && (plan.scope == RunScope::kProbeOnly || plan.full_reason == "daily_full_scan")));
    if (!NeedsCategory(plan, step) && !by_changes) continue;
    context_.ReportCategory(step.name);
    Result<CategoryResult> result = CategoryResult{};
    if (by_changes) {
      auto changed = SyncChangedVouchers(context_, company_id, company_name, plan.probe->alt_vch_id,
                                         plan.baseline->voucher_scan_floor);
      if (!changed) return KeepBaselineAfterFailure(company_id, plan, changed.error());
      if (changed->result) {
        result = *changed->result;
      } else {
        if (FirstTimeToday(company_id, "voucher_hand_over")) {
          context_.logger.Warn("[PROBE] Changed vouchers could not be read alone; scanning every voucher",
                               {{"company", company_name}, {"reason", changed->hand_over_reason}});
        } else {
          context_.logger.Info("[PROBE] Scanning every voucher",
                               {{"company", company_name}, {"reason", changed->hand_over_reason}});
        }
        scope = "full_voucher_scan";
        reason = changed->hand_over_reason;
        result = SyncCategory(company_id, company_name, step);
      }
    } else {
      result = SyncCategory(company_id, company_name, step);
    }
    if (!result) return KeepBaselineAfterFailure(company_id, plan, result.error());
    fell_back = fell_back || result->fell_back;
    if (result->changed) count += result->items;
  }
  // The report moves with any voucher, a deletion the fingerprints found included.
  if (plan.scope != RunScope::kProbeOnly || count > 0) {
    context_.ReportCategory("profitAndLoss");
    auto pnl = SyncProfitAndLossReport(context_, company_id, company_name);
    if (!pnl) {
      context_.logger.Warn("[PNL] Profit and Loss report sync failed; continuing core sync",
                           {{"company", company_name}, {"error", pnl.error()}});
    } else if (pnl->changed) {
      count += pnl->items;
    }
  }
  context_.parts.state.checksums.UpdateLastChecked(company_id);
  if (count > 0) {
    context_.parts.store.SetCompanyLastSyncAt(company_id, context_.Now());
    if (Status stamped = api::UpdateSyncTimestampForCompany(context_.parts.api, company_id); !stamped) {
      context_.logger.Warn("Failed to update sync timestamp",
                           {{"company", company_name}, {"error", stamped.error()}});
    }
  }
  if (fell_back || !plan.probe) {
    // What a snapshot or date-window path sent depends on more than the probe sees: the next run
    // must read whole again.
    context_.parts.state.probes.Forget(company_id);
  } else if (plan.scope == RunScope::kFull) {
    SaveProbeBaseline(company_id, *plan.probe, context_.Now());
  } else if (plan.scope == RunScope::kChanges) {
    SaveProbeBaseline(company_id, *plan.probe, plan.baseline->last_full_scan_at);
  }
  RecordTallyAccess(company_name, scope, reason, count);
  return count;
}

Result<CategoryResult> Service::SyncCategory(const std::string& company_id, const std::string& company_name,
                                             const CategoryStep& step) {
  context_.logger.Debug("[SYNC] Checking category", {{"category", step.name}});
  return step.sync(context_, company_id, company_name);
}

void Service::StartAutoSync() {
  // The interval is read once per start; a changed setting applies from the next start.
  const int minutes = context_.parts.store.GetSyncIntervalMinutes();
  // An interval given in the options wins over the configured minutes.
  const auto interval = options_.auto_interval.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(minutes)));
  // A non-positive interval would spin; a minute is the shortest period the product runs at.
  const auto period = interval.count() > 0 ? interval : std::chrono::milliseconds(std::chrono::minutes(1));
  std::lock_guard lock(mutex_);
  // A second start while auto-sync is running does nothing, so there are never two sets of active
  // timers.
  if (running_) return;
  running_ = true;
  context_.logger.Info("Starting auto-sync", {{"intervalMinutes", minutes}});
  // A first run at once, then a ticker from one period after the start: a run already in progress
  // when one falls due makes it a skip.
  auto_runs_.push_back(options_.scheduler->After({}, [this] { SyncNow(Mode::kAuto); }));
  // The first tick comes one period after the start. With a period of 30 minutes the runs fall due
  // at 0, 30, 60 and so on.
  auto_runs_.push_back(options_.scheduler->Every(period, period, [this] { SyncNow(Mode::kAuto); }));
}

// Does nothing when auto-sync is not running, so the destructor can call it in either state.
void Service::StopAutoSync() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  for (Timer& run : auto_runs_) run.Stop();
  context_.logger.Info("Auto-sync stopped");
}

}  // namespace brenvault::sync
