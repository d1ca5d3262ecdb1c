// Profit and loss: this financial year's report, sent whole when its checksum changed.
#include <cstdio>

#include "api/endpoints.h"
#include "core/text.h"
#include "sync/category_sync.h"
#include "sync/change_detection.h"
#include "sync/snapshot_step.h"

namespace brenvault::sync {

// The year runs from April to March in local time. 15 February 2025 gives 2024-04-01 to
// 2025-03-31, and 1 April 2025 gives 2025-04-01 to 2026-03-31.
std::pair<std::string, std::string> CurrentFinancialYearReportRange(SystemTime now) {
  const std::chrono::year_month_day today = LocalDate(now);
  const int year = static_cast<int>(today.year());
  const int start = static_cast<unsigned>(today.month()) <= 3 ? year - 1 : year;
  return {FormatPrintf("%04d-04-01", start), FormatPrintf("%04d-03-31", start + 1)};
}

// Fetches the report for the current range and lets RunSnapshotStep decide whether to send it.
// Errors are returned to SyncIncremental, which logs them and carries on with the run.
Result<CategoryResult> SyncProfitAndLossReport(const SyncContext& context, const std::string& company_id,
                                               const std::string& company_name) {
  const Logger& logger = context.logger;
  // Named copies rather than a structured binding: the lambdas below capture them.
  const auto range = CurrentFinancialYearReportRange(context.clock());
  const std::string& from = range.first;
  const std::string& to = range.second;
  logger.Info("[PNL] Fetching Profit and Loss report",
              {{"company", company_name}, {"from", from}, {"to", to}});
  auto report = context.parts.tally.GetProfitAndLoss(company_name, from, to);
  if (!report) return report.error().Wrap("failed to fetch profit and loss report");
  // The report counts as one item whatever its number of rows. A count of 0 would make
  // RunSnapshotStep record the checksum without sending, so a report with no rows is still sent.
  SnapshotStep step("profit_and_loss", CalculateChecksum(*report), 1);
  // Passes a pointer to the local report, which lives until RunSnapshotStep has returned.
  step.send = [&] { return api::SyncProfitAndLossReport(context.parts.api, company_id, &*report); };
  step.on_unchanged = [&] {
    logger.Debug("[PNL] Skipping Profit and Loss upload - no changes detected",
                 {{"company", company_name}, {"from", from}, {"to", to}});
  };
  step.on_send_failed = [&](const Error& error) {
    logger.Warn("[CHECKSUM] Keeping old checksum due to Profit and Loss upload failure",
                {{"company", company_name}, {"checksum", step.checksum}, {"error", error}});
  };
  // Logs the dates the report itself carries, not the ones asked for.
  step.on_recorded = [&] {
    logger.Info("[PNL] Profit and Loss report synced", {{"company", company_name},
                                                        {"from", report->from_date},
                                                        {"to", report->to_date},
                                                        {"rows", report->rows.size()}});
  };
  auto result = RunSnapshotStep(context.parts.state.checksums, company_id, step);
  if (!result) return result.error().Wrap("failed to upload profit and loss report");
  return result;
}

}  // namespace brenvault::sync
