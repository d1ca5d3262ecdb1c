/*
 * Covers the two network halves of a bulk import: getting a file to its upload address, and
 * waiting for the cloud to process it. The upload asks for a presigned address, lets the caller's
 * export step write to it and returns the object path with the row count. The two polling
 * functions wait first and ask afterwards, up to a fixed number of attempts, and end on
 * "completed", "failed" or a timeout.
 */
#include "sync/bulk_transfer.h"

#include "api/endpoints.h"

namespace brenvault::sync {

Result<UploadedObject> BulkExportUpload(api::Client& client, const Logger& logger,
                                        const std::string& company_id, const std::string& type,
                                        const ExportStep& export_step) {
  auto address = api::GetPresignedUploadURL(client, company_id, type);
  if (!address) return address.error().Wrap("failed to get presigned URL for " + type);
  // The step does the whole export; only its row count comes back, and an error in it means no
  // object is reported.
  auto rows = export_step(address->url);
  if (!rows) return rows.error().Wrap("export " + type + " failed");
  logger.Info("[BULK] Uploaded CSV", {{"type", type}, {"rows", *rows}, {"objectPath", address->object_path}});
  return UploadedObject{type, address->object_path, *rows};
}

Status PollImportStatus(api::Client& client, const Logger& logger, Scheduler& time, const PollSettings& poll,
                        const std::string& company_id, const std::string& import_id,
                        const std::string& type) {
  for (int attempt = 0; attempt < poll.attempts; ++attempt) {
    time.SleepFor(poll.wait);
    auto status = api::GetBulkImportStatus(client, company_id, import_id);
    if (!status) {
      // A failed request uses up an attempt, so a lasting outage still ends in the timeout.
      logger.Warn("[BULK] Poll error (retrying)", {{"type", type}, {"error", status.error()}});
      continue;
    }
    logger.Debug("[BULK] Import status",
                 {{"type", type}, {"status", status->status}, {"progress", status->progress}});
    // A status other than "failed" or "completed" just leads to the next round.
    if (status->status == "failed") return Error(type + " import failed: " + status->error);
    if (status->status == "completed") {
      logger.Info("[BULK] Import completed", {{"type", type}});
      return Ok();
    }
  }
  // Counts the pauses alone, not the time of the requests: 30 attempts with 10 seconds each report
  // 300.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(poll.wait * poll.attempts);
  return Error(type + " import timed out after " + std::to_string(waited.count()) + " seconds");
}

// Same loop as PollImportStatus, but for a batch ID, so one answer stands for the whole batch.
Status PollBulkBatchStatus(api::Client& client, const Logger& logger, Scheduler& time,
                           const PollSettings& poll, const std::string& company_id,
                           const std::string& batch_id) {
  for (int attempt = 0; attempt < poll.attempts; ++attempt) {
    time.SleepFor(poll.wait);
    auto status = api::GetBulkImportBatchStatus(client, company_id, batch_id);
    if (!status) {
      logger.Warn("[BULK] Batch poll error (retrying)", {{"error", status.error()}});
      continue;
    }
    if (status->status == "failed") return Error("bulk batch failed: " + status->error);
    if (status->status == "completed") {
      logger.Info("[BULK] Initial bulk batch completed");
      return Ok();
    }
  }
  return Error("bulk batch timed out");
}

}  // namespace brenvault::sync
