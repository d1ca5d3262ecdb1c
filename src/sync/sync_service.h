// The sync engine: one run over every Tally company, the initial bulk path or the incremental path
// per company, the run status, and automatic sync on a timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/company_service.h"
#include "config/store.h"
#include "core/json_writer.h"
#include "logging/logger.h"
#include "service/components.h"
#include "sync/bulk_exporter.h"
#include "sync/bulk_transfer.h"
#include "sync/checksum_cache.h"
#include "sync/date_windows.h"
#include "sync/known_guid_store.h"
#include "tally/client.h"

namespace brenvault::sync {

struct SyncStatus {
  bool is_running = false;
  std::optional<std::string> last_sync_at;
  std::string last_sync_status;
  std::optional<std::string> last_error;
  int64_t items_synced = 0;
};
void WriteJson(JsonWriter& json, const SyncStatus& status);

// What a category step did: whether a change was found and handled, and how many items it sent.
struct CategoryResult {
  bool changed = false;
  int64_t items = 0;
};

struct SyncOptions {
  PollSettings poll;
  // The auto-sync period; unset means the configured minutes.
  std::optional<std::chrono::milliseconds> auto_interval;
  Clock clock = SystemClock();
  std::shared_ptr<net::HttpClient> http;  // the cloud client's transport (tests point it elsewhere)
};

class Service final : public AutoSyncControl {
 public:
  Service(tally::Client& tally, api::CompanyService* companies, Store& store, BulkExporter* exporter,
          const Logger& logger, std::shared_ptr<AppLauncher> launcher, SyncOptions options = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] SyncStatus GetStatus() const;
  void StartAutoSync() override;
  void StopAutoSync() override;
  SyncStatus SyncAutoNow();
  SyncStatus SyncManualNow();

  [[nodiscard]] api::Client& api() { return api_; }

 private:
  enum class Mode { kAuto, kManual };
  SyncStatus SyncNow(Mode mode);
  Result<int64_t> SyncSingleCompany(Mode mode, const std::string& company_id,
                                    const std::string& company_name);
  Result<int64_t> SyncIncremental(const std::string& company_id, const std::string& company_name);
  Result<CategoryResult> SyncCategory(const std::string& company_id, const std::string& company_name,
                                      const std::string& category);
  template <typename Record>
  Result<CategoryResult> SyncSnapshotCategory(const std::string& company_id, const std::string& category,
                                              const char* path, Result<std::vector<Record>> fetched,
                                              const char* fetch_error);
  Result<CategoryResult> SyncProfitAndLossReport(const std::string& company_id,
                                                 const std::string& company_name);
  void AutoSyncLoop(std::stop_token stop);
  std::string Now() const;

  // Ledgers.
  Result<CategoryResult> SyncLedgerCategory(const std::string& company_id, const std::string& company_name);
  Result<CategoryResult> SyncLedgerSnapshotBulk(const std::string& company_id,
                                                const std::string& company_name, const std::string& reason);
  Status UploadLedgerBulk(const std::string& company_id, const std::vector<tally::Ledger>& ledgers,
                          const std::string& mode);
  Result<int64_t> RunLedgerDeleteSweep(const std::string& company_id, const std::string& company_name,
                                       const std::vector<std::string>& current);

  // Vouchers.
  Result<CategoryResult> SyncVoucherCategory(const std::string& company_id, const std::string& company_name);
  Result<CategoryResult> SyncLegacyVoucherCategory(const std::string& company_id,
                                                   const std::string& company_name);
  Result<int64_t> RunVoucherDeleteSweep(const std::string& company_id, const std::string& company_name,
                                        const std::vector<tally::VoucherAlterIDProbe>& rows);
  VoucherDateRange ResolveVoucherDateRange(const std::string& company_id, SystemTime now);

  // The first sync of a company.
  Result<int64_t> SyncInitialBulk(const std::string& company_id, const std::string& company_name);

  tally::Client& tally_;
  api::CompanyService* companies_;
  Store& store_;
  BulkExporter* exporter_;
  Logger base_logger_;
  api::Client api_;
  ChecksumCache checksums_;
  KnownGuidStore voucher_ids_;
  KnownGuidStore ledger_ids_;
  Logger logger_;
  SyncOptions options_;

  mutable std::mutex mutex_;  // status, the auto-sync state
  SyncStatus status_;
  bool running_ = false;
  std::stop_source auto_stop_;
  std::vector<std::jthread> workers_;
};

// Reports deleted GUIDs in chunks of 500, stopping at the first failure.
[[nodiscard]] Status UploadDeletedGUIDs(api::Client& client, const Logger& logger,
                                        const std::string& company_id, const std::string& company_name,
                                        const std::vector<std::string>& guids, bool vouchers);

// 1 April to 31 March around the local date of `now`, as "YYYY-MM-DD".
std::pair<std::string, std::string> CurrentFinancialYearReportRange(SystemTime now);

}  // namespace brenvault::sync
