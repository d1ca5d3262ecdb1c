// The cloud side of a bulk export: presigned address, upload, and polling an import or a batch
// until it completes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/client.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "logging/logger.h"

namespace brenvault::sync {

struct PollSettings {
  std::chrono::milliseconds wait = std::chrono::seconds(5);
  int attempts = 120;
};

struct UploadedObject {
  std::string type;
  std::string object_path;
  int64_t rows = 0;
};

// Takes the upload address, writes and uploads the file, answers the row count.
using ExportStep = std::function<Result<int64_t>(const std::string& upload_url)>;

[[nodiscard]] Result<UploadedObject> BulkExportUpload(api::Client& client, const Logger& logger,
                                                      const std::string& company_id, const std::string& type,
                                                      const ExportStep& export_step);
[[nodiscard]] Status PollImportStatus(api::Client& client, const Logger& logger, Scheduler& time,
                                      const PollSettings& poll, const std::string& company_id,
                                      const std::string& import_id, const std::string& type);
[[nodiscard]] Status PollBulkBatchStatus(api::Client& client, const Logger& logger, Scheduler& time,
                                         const PollSettings& poll, const std::string& company_id,
                                         const std::string& batch_id);

}  // namespace brenvault::sync
