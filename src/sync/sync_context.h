// What every sync step works with: the long-lived collaborators the program builds once and hands
// to the sync service, and what a category step reports back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/company_service.h"
#include "config/store.h"
#include "core/scheduler.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "sync/bulk_exporter.h"
#include "sync/bulk_transfer.h"
#include "sync/checksum_cache.h"
#include "sync/known_guid_store.h"
#include "sync/probe_baseline_store.h"
#include "tally/client.h"

namespace brenvault::sync {

// The sync state files of one data folder.
struct StateStores {
  StateStores(const std::string& data_dir, const Logger& logger, const Clock& clock = SystemClock());
  ChecksumCache checksums;
  KnownGUIDStore voucher_ids;
  KnownGUIDStore ledger_ids;
  ProbeBaselineStore probes;
};

// The collaborators of the sync engine; each outlives the service that uses it.
struct SyncCollaborators {
  tally::Client& tally;
  api::Client& api;
  api::CompanyService& companies;
  BulkExporter& exporter;
  Store& store;
  StateStores& state;
};

// What the steps of one run share: the collaborators, the engine's logger, its time source (the time
// of day and the waits while the cloud imports) and polling.
struct SyncContext {
  SyncCollaborators parts;
  Logger logger;
  std::shared_ptr<Scheduler> time;
  PollSettings poll;

  // Told the category a company's run moves on to; may be empty.
  std::function<void(std::string_view category)> report_category;

  [[nodiscard]] SystemTime clock() const { return time->Now(); }
  // Milliseconds of the time source's steady clock since `start` (a Ticks() reading).
  [[nodiscard]] int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time->Ticks() - start).count();
  }
  [[nodiscard]] std::string Now() const { return FormatUtcSeconds(clock()); }
  void ReportCategory(std::string_view category) const {
    if (report_category) report_category(category);
  }
};

// What a category step did: whether a change was found and handled, and how many items it sent.
struct CategoryResult {
  bool changed = false;
  int64_t items = 0;
  // The category could not use alteration IDs (a snapshot or date-window path ran instead): what it
  // sends then depends on more than the change probe sees.
  bool fell_back = false;
};

}  // namespace brenvault::sync
