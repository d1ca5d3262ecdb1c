#include "sync/sync_service.h"

#include <cstdio>

#include "api/endpoints.h"
#include "core/stoppable_wait.h"
#include "sync/change_detection.h"

namespace brenvault::sync {

void WriteJson(JsonWriter& json, const SyncStatus& s) {
  json.BeginObject().Member("isRunning", s.is_running).Member("lastSyncAt", s.last_sync_at);
  json.Member("lastSyncStatus", s.last_sync_status).Member("lastError", s.last_error);
  json.Member("itemsSynced", s.items_synced).EndObject();
}

std::pair<std::string, std::string> CurrentFinancialYearReportRange(SystemTime now) {
  const std::chrono::year_month_day today = LocalDate(now);
  const int year = static_cast<int>(today.year());
  const int start = static_cast<unsigned>(today.month()) <= 3 ? year - 1 : year;
  char from[32], to[32];
  std::snprintf(from, sizeof from, "%04d-04-01", start);
  std::snprintf(to, sizeof to, "%04d-03-31", start + 1);
  return {from, to};
}

Service::Service(tally::Client& tally, api::CompanyService* companies, Store& store, BulkExporter* exporter,
                 const Logger& logger, std::shared_ptr<AppLauncher> launcher, SyncOptions options)
    : tally_(tally),
      companies_(companies),
      store_(store),
      exporter_(exporter),
      base_logger_(logger),
      api_(store, logger, std::move(launcher), options.http),
      checksums_(store.DataDir(), logger, options.clock),
      voucher_ids_(kVoucherIDStoreNames, store.DataDir(), logger, options.clock),
      ledger_ids_(kLedgerIDStoreNames, store.DataDir(), logger, options.clock),
      logger_(logger.With({{"component", "SyncService"}})),
      options_(std::move(options)) {
  const std::string last = store_.GetLastSyncAt();
  status_.last_sync_at = last.empty() ? std::nullopt : std::optional<std::string>(last);
  status_.last_sync_status = store_.GetLastSyncStatus();
}

Service::~Service() {
  StopAutoSync();
  // Joins the auto-sync tasks; a run in progress finishes first.
  workers_.clear();
}

SyncStatus Service::GetStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string Service::Now() const { return FormatUtcSeconds(options_.clock()); }

SyncStatus Service::SyncAutoNow() { return SyncNow(Mode::kAuto); }
SyncStatus Service::SyncManualNow() { return SyncNow(Mode::kManual); }

SyncStatus Service::SyncNow(Mode mode) {
  {
    std::lock_guard lock(mutex_);
    if (status_.is_running) {
      logger_.Warn("Sync already in progress, skipping");
      return status_;
    }
    status_.is_running = true;
    status_.items_synced = 0;
  }
  logger_.Info("[SYNC] Starting multi-company sync cycle...",
               {{"mode", mode == Mode::kAuto ? "auto" : "manual"}});

  std::optional<Error> run_error;
  int64_t total = 0;
  const auto run = [&]() {
    store_.Reload();
    checksums_.Reload();
    if (!store_.IsPaired()) {
      run_error = Error("connector not paired. Please pair from mobile app");
      logger_.Error("[SYNC] Connector not paired \xE2\x80\x94 app launch will be triggered on next API call");
      return;
    }
    auto companies = tally_.GetCompanies();
    if (!companies) {
      run_error = companies.error().Wrap("failed to fetch Tally companies");
      logger_.Error("[SYNC] Failed", {{"error", *run_error}});
      return;
    }
    if (companies->empty()) {
      run_error = Error("no companies found in Tally");
      logger_.Error("[SYNC] Failed", {{"error", *run_error}});
      return;
    }
    logger_.Info("[SYNC] Found companies in Tally", {{"count", companies->size()}});
    int successes = 0, failures = 0, skipped = 0;
    for (const tally::Company& company : *companies) {
      if (company.is_aggregate) {
        logger_.Warn("[SYNC] Skipping aggregate Tally company",
                     {{"company", company.name}, {"reason", "ISAGGREGATE=Yes"}});
        ++skipped;
        continue;
      }
      logger_.Info("[SYNC] === Syncing company ===", {{"company", company.name}});
      auto linked = companies_ != nullptr ? companies_->LinkCompany(company.name)
                                          : Result<std::string>(Error("no company service"));
      if (!linked) {
        logger_.Error("[SYNC] Failed to link company",
                      {{"company", company.name}, {"error", linked.error()}});
        ++failures;
        continue;
      }
      auto items = SyncSingleCompany(mode, *linked, company.name);
      if (!items) {
        logger_.Error("[SYNC] Company sync failed", {{"company", company.name}, {"error", items.error()}});
        ++failures;
        continue;
      }
      total += *items;
      logger_.Info("[SYNC] Company sync completed", {{"company", company.name}, {"items", *items}});
      ++successes;
    }
    logger_.Info("[SYNC] === Multi-company sync completed ===", {{"successCount", successes},
                                                                 {"failCount", failures},
                                                                 {"skippedAggregateCount", skipped},
                                                                 {"totalItemsSynced", total}});
    if (failures > 0 && successes == 0) {
      run_error = Error("all companies failed to sync (" + std::to_string(failures) + " failures)");
    }
  };
  run();

  std::lock_guard lock(mutex_);
  status_.is_running = false;
  status_.items_synced = total;
  if (run_error) {
    status_.last_sync_status = "error";
    status_.last_error = run_error->Text();
    store_.SetLastSyncStatus("error");
  } else {
    const std::string now = Now();
    status_.last_sync_at = now;
    status_.last_sync_status = "success";
    status_.last_error.reset();
    store_.SetLastSyncAt(now);
    store_.SetLastSyncStatus("success");
  }
  return status_;
}

Result<int64_t> Service::SyncSingleCompany(Mode mode, const std::string& company_id,
                                           const std::string& company_name) {
  const bool complete = store_.IsInitialSyncComplete(company_id);
  if (exporter_ != nullptr && !complete) {
    logger_.Info(mode == Mode::kAuto ? "[SYNC] Initial sync detected, using bulk export path"
                                     : "[SYNC] Manual sync first-seen company, using bulk export path",
                 {{"company", company_name}, {"companyID", company_id}});
    return SyncInitialBulk(company_id, company_name);
  }
  if (mode == Mode::kManual && exporter_ == nullptr && !complete) {
    logger_.Info("[SYNC] Manual sync requested without bulk exporter; using incremental path",
                 {{"company", company_name}, {"companyID", company_id}});
  }
  return SyncIncremental(company_id, company_name);
}

Result<int64_t> Service::SyncIncremental(const std::string& company_id, const std::string& company_name) {
  int64_t count = 0;
  for (const char* category : {"groups", "ledgers", "stock", "vouchers", "outstanding"}) {
    auto result = SyncCategory(company_id, company_name, category);
    if (!result) return result.error();
    if (result->changed) count += result->items;
  }
  auto pnl = SyncProfitAndLossReport(company_id, company_name);
  if (!pnl) {
    logger_.Warn("[PNL] Profit and Loss report sync failed; continuing core sync",
                 {{"company", company_name}, {"error", pnl.error()}});
  } else if (pnl->changed) {
    count += pnl->items;
  }
  checksums_.UpdateLastChecked(company_id);
  if (count > 0) {
    store_.SetCompanyLastSyncAt(company_id, Now());
    if (Status stamped = api::UpdateSyncTimestampForCompany(api_, company_id); !stamped) {
      logger_.Warn("Failed to update sync timestamp",
                   {{"company", company_name}, {"error", stamped.error()}});
    }
  }
  return count;
}

template <typename Record>
Result<CategoryResult> Service::SyncSnapshotCategory(const std::string& company_id,
                                                     const std::string& category, const char* path,
                                                     Result<std::vector<Record>> fetched,
                                                     const char* fetch_error) {
  if (!fetched) return fetched.error().Wrap(fetch_error);
  const std::vector<Record>& list = *fetched;
  const std::string checksum = CalculateChecksum(list);
  logger_.Debug("[CHECKSUM]", {{"category", category}, {"checksum", checksum}});
  if (checksum == checksums_.GetChecksum(company_id, category)) {
    logger_.Debug("[SYNC] Skipping - no changes detected", {{"category", category}});
    return CategoryResult{};
  }
  logger_.Info("[SYNC] Syncing", {{"category", category}, {"items", list.size()}});
  if (list.empty()) {
    checksums_.SetChecksum(company_id, category, checksum);
    return CategoryResult{true, 0};
  }
  if (Status sent = api::SyncDataSignedWithCompany(api_, path, company_id, list); !sent) {
    logger_.Error("[SYNC] Failed to upload", {{"category", category}, {"error", sent.error()}});
    logger_.Warn("[CHECKSUM] Keeping old checksum due to upload failure", {{"category", category}});
    return sent.error();
  }
  checksums_.SetChecksum(company_id, category, checksum);
  logger_.Debug("[CHECKSUM] Updated after successful sync", {{"category", category}});
  return CategoryResult{true, static_cast<int64_t>(list.size())};
}

Result<CategoryResult> Service::SyncCategory(const std::string& company_id, const std::string& company_name,
                                             const std::string& category) {
  logger_.Debug("[SYNC] Checking category", {{"category", category}});
  if (category == "vouchers") return SyncVoucherCategory(company_id, company_name);
  if (category == "ledgers") return SyncLedgerCategory(company_id, company_name);
  if (category == "groups") {
    return SyncSnapshotCategory(company_id, category, "/sync/groups", tally_.GetGroups(company_name),
                                "failed to fetch groups");
  }
  if (category == "stock") {
    return SyncSnapshotCategory(company_id, category, "/sync/stock", tally_.GetStockItems(company_name),
                                "failed to fetch stock items");
  }
  return SyncSnapshotCategory(company_id, category, "/sync/outstanding", tally_.GetOutstanding(company_name),
                              "failed to fetch outstanding");
}

Result<CategoryResult> Service::SyncProfitAndLossReport(const std::string& company_id,
                                                        const std::string& company_name) {
  const auto [from, to] = CurrentFinancialYearReportRange(options_.clock());
  logger_.Info("[PNL] Fetching Profit and Loss report",
               {{"company", company_name}, {"from", from}, {"to", to}});
  auto report = tally_.GetProfitAndLoss(company_name, from, to);
  if (!report) return report.error().Wrap("failed to fetch profit and loss report");
  const std::string checksum = CalculateChecksum(*report);
  if (checksum == checksums_.GetChecksum(company_id, "profit_and_loss")) {
    logger_.Debug("[PNL] Skipping Profit and Loss upload - no changes detected",
                  {{"company", company_name}, {"from", from}, {"to", to}});
    return CategoryResult{};
  }
  if (Status sent = api::SyncProfitAndLossReport(api_, company_id, &*report); !sent) {
    logger_.Warn("[CHECKSUM] Keeping old checksum due to Profit and Loss upload failure",
                 {{"company", company_name}, {"checksum", checksum}, {"error", sent.error()}});
    return sent.error().Wrap("failed to upload profit and loss report");
  }
  checksums_.SetChecksum(company_id, "profit_and_loss", checksum);
  logger_.Info("[PNL] Profit and Loss report synced", {{"company", company_name},
                                                       {"from", report->from_date},
                                                       {"to", report->to_date},
                                                       {"rows", report->rows.size()}});
  return CategoryResult{true, 1};
}

void Service::StartAutoSync() {
  std::stop_token stop;
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    auto_stop_ = std::stop_source();
    stop = auto_stop_.get_token();
  }
  logger_.Info("Starting auto-sync", {{"intervalMinutes", store_.GetSyncIntervalMinutes()}});
  std::lock_guard lock(mutex_);
  workers_.emplace_back([this] { SyncNow(Mode::kAuto); });
  workers_.emplace_back([this, stop] { AutoSyncLoop(stop); });
}

void Service::AutoSyncLoop(std::stop_token stop) {
  const auto interval = options_.auto_interval.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::minutes(store_.GetSyncIntervalMinutes())));
  // A non-positive interval would spin; a minute is the shortest period the product runs at.
  const auto period = interval.count() > 0 ? interval : std::chrono::milliseconds(std::chrono::minutes(1));
  // A ticker: the first tick one period after the start; ticks that fall due during a long run
  // collapse into one, served as soon as the run ends.
  auto next_tick = std::chrono::steady_clock::now() + period;
  while (WaitUnlessStopped(stop, std::max(next_tick - std::chrono::steady_clock::now(),
                                          std::chrono::steady_clock::duration::zero()))) {
    SyncNow(Mode::kAuto);
    next_tick += period;
    next_tick = std::max(next_tick, std::chrono::steady_clock::now());
  }
}

void Service::StopAutoSync() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  auto_stop_.request_stop();
  logger_.Info("Auto-sync stopped");
}

}  // namespace brenvault::sync
