#include "sync/sync_service.h"

#include "api/endpoints.h"
#include "sync/category_sync.h"
#include "sync/snapshot_step.h"

namespace brenvault::sync {

StateStores::StateStores(const std::string& data_dir, const Logger& logger, const Clock& clock)
    : checksums(data_dir, logger, clock),
      voucher_ids(kVoucherIDStoreNames, data_dir, logger, clock),
      ledger_ids(kLedgerIDStoreNames, data_dir, logger, clock) {}

Service::Service(SyncCollaborators parts, const Logger& logger, SyncOptions options)
    : context_{parts, logger.With({{"component", "SyncService"}}), options.clock, options.poll, {}},
      options_(std::move(options)) {
  const std::string last = parts.store.GetLastSyncAt();
  status_.last_sync_at = last.empty() ? std::nullopt : std::optional<std::string>(last);
  status_.last_sync_status = parts.store.GetLastSyncStatus();
  context_.report_category = [this](std::string_view category) {
    std::lock_guard lock(mutex_);
    if (status_.progress) status_.progress->category = category;
  };
}

Service::~Service() {
  StopAutoSync();
  // A run in progress finishes first.
  auto_runs_.clear();
}

SyncStatus Service::GetStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

SyncStatus Service::SyncAutoNow() { return SyncNow(Mode::kAuto); }
SyncStatus Service::SyncManualNow() { return SyncNow(Mode::kManual); }

SyncStatus Service::SyncNow(Mode mode) {
  {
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
      status_.progress = SyncProgress{static_cast<int64_t>(i + 1), static_cast<int64_t>(companies->size()),
                                      company.name, ""};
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
  auto linked = context_.parts.companies.LinkCompany(company.name);
  if (!linked) {
    logger.Error("[SYNC] Failed to link company", {{"company", company.name}, {"error", linked.error()}});
    ++totals.failures;
    return;
  }
  auto items = SyncSingleCompany(mode, *linked, company.name);
  if (!items) {
    logger.Error("[SYNC] Company sync failed", {{"company", company.name}, {"error", items.error()}});
    ++totals.failures;
    return;
  }
  totals.items += *items;
  logger.Info("[SYNC] Company sync completed", {{"company", company.name}, {"items", *items}});
  ++totals.successes;
}

SyncStatus Service::FinishRun(const std::optional<Error>& run_error, int64_t total) {
  Store& store = context_.parts.store;
  std::lock_guard lock(mutex_);
  status_.is_running = false;
  status_.progress.reset();
  status_.items_synced = total;
  if (run_error) {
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
  if (!context_.parts.store.IsInitialSyncComplete(company_id)) {
    context_.logger.Info(mode == Mode::kAuto
                             ? "[SYNC] Initial sync detected, using bulk export path"
                             : "[SYNC] Manual sync first-seen company, using bulk export path",
                         {{"company", company_name}, {"companyID", company_id}});
    return SyncInitialBulk(context_, company_id, company_name);
  }
  return SyncIncremental(company_id, company_name);
}

Result<int64_t> Service::SyncIncremental(const std::string& company_id, const std::string& company_name) {
  int64_t count = 0;
  for (const char* category : {"groups", "ledgers", "stock", "vouchers", "outstanding"}) {
    context_.ReportCategory(category);
    auto result = SyncCategory(company_id, company_name, category);
    if (!result) return result.error();
    if (result->changed) count += result->items;
  }
  context_.ReportCategory("profitAndLoss");
  auto pnl = SyncProfitAndLossReport(context_, company_id, company_name);
  if (!pnl) {
    context_.logger.Warn("[PNL] Profit and Loss report sync failed; continuing core sync",
                         {{"company", company_name}, {"error", pnl.error()}});
  } else if (pnl->changed) {
    count += pnl->items;
  }
  context_.parts.state.checksums.UpdateLastChecked(company_id);
  if (count > 0) {
    context_.parts.store.SetCompanyLastSyncAt(company_id, context_.Now());
    if (Status stamped = api::UpdateSyncTimestampForCompany(context_.parts.api, company_id); !stamped) {
      context_.logger.Warn("Failed to update sync timestamp",
                           {{"company", company_name}, {"error", stamped.error()}});
    }
  }
  return count;
}

Result<CategoryResult> Service::SyncCategory(const std::string& company_id, const std::string& company_name,
                                             const std::string& category) {
  context_.logger.Debug("[SYNC] Checking category", {{"category", category}});
  tally::Client& tally = context_.parts.tally;
  if (category == "vouchers") return SyncVoucherCategory(context_, company_id, company_name);
  if (category == "ledgers") return SyncLedgerCategory(context_, company_id, company_name);
  if (category == "groups") {
    return SyncSnapshotCategory(context_, company_id, category, "/sync/groups", tally.GetGroups(company_name),
                                "failed to fetch groups");
  }
  if (category == "stock") {
    return SyncSnapshotCategory(context_, company_id, category, "/sync/stock",
                                tally.GetStockItems(company_name), "failed to fetch stock items");
  }
  return SyncSnapshotCategory(context_, company_id, category, "/sync/outstanding",
                              tally.GetOutstanding(company_name), "failed to fetch outstanding");
}

void Service::StartAutoSync() {
  // The interval is read once per start; a changed setting applies from the next start.
  const int minutes = context_.parts.store.GetSyncIntervalMinutes();
  const auto interval = options_.auto_interval.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(minutes)));
  // A non-positive interval would spin; a minute is the shortest period the product runs at.
  const auto period = interval.count() > 0 ? interval : std::chrono::milliseconds(std::chrono::minutes(1));
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  context_.logger.Info("Starting auto-sync", {{"intervalMinutes", minutes}});
  // A first run at once, then a ticker from one period after the start: a run already in progress
  // when one falls due makes it a skip.
  auto_runs_.push_back(options_.scheduler->After({}, [this] { SyncNow(Mode::kAuto); }));
  auto_runs_.push_back(options_.scheduler->Every(period, period, [this] { SyncNow(Mode::kAuto); }));
}

void Service::StopAutoSync() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  for (Timer& run : auto_runs_) run.Stop();
  context_.logger.Info("Auto-sync stopped");
}

}  // namespace brenvault::sync
