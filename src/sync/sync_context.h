// What every sync step works with: the long-lived collaborators the program builds once and hands
// to the sync service, and what a category step reports back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
#include "sync/refused_requests.h"
#include "sync/voucher_day_index.h"
#include "tally/client.h"

namespace brenvault::sync {

// The sync state files of one data folder.
struct StateStores {
  StateStores(const std::string& data_dir, const Logger& logger, const Clock& clock = SystemClock());
  ChecksumCache checksums;
  KnownGUIDStore voucher_ids;
  KnownGUIDStore ledger_ids;
  ProbeBaselineStore probes;
  RefusedRequests refusals;
  VoucherDayStore voucher_days;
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
  // Told how many of a long step's items are done of how many; may be empty.
  std::function<void(int64_t done, int64_t total)> report_progress;

  [[nodiscard]] SystemTime clock() const { return time->Now(); }
  // Milliseconds of the time source's steady clock since `start` (a Ticks() reading).
  [[nodiscard]] int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time->Ticks() - start).count();
  }
  [[nodiscard]] std::string Now() const { return FormatUtcSeconds(clock()); }
  void ReportCategory(std::string_view category) const {
    if (report_category) report_category(category);
  }
  void ReportProgress(int64_t done, int64_t total) const {
    if (report_progress) report_progress(done, total);
  }
  // Why this Tally could not answer a request of `kind` within the last day, if it could not.
  [[nodiscard]] std::optional<std::string> Refused(std::string_view kind) const {
    return parts.state.refusals.Refusal(parts.tally.TallyURL(), kind, clock());
  }
  // Notes a request of `kind` Tally answered with an error or held unanswered, when that is what
  // `error` says; answers whether it did.
  bool NoteRefusal(std::string_view kind, const Error& error) const {
    if (!error.Is(ErrorCode::kRefused) && !error.Is(ErrorCode::kTimeout)) return false;
    parts.state.refusals.Remember(parts.tally.TallyURL(), kind, error.Text(), clock());
    logger.Warn("[TALLY] Tally could not answer a request; it is not asked again for a day",
                {{"request", kind}, {"error", error}});
    return true;
  }
};

// Whether Tally answered whole but cannot serve the request (an older Tally, a TDL it refuses): the
// only reason a smaller read gives way to a bigger one. A busy Tally, a closed company, a cut-off
// answer or a time-out end the company's run instead; the next run tries again.
inline bool TallyCannotServe(const Error& error) { return error.Is(ErrorCode::kRefused); }

// What a category step did: whether a change was found and handled, and how many items it sent.
struct CategoryResult {
  bool changed = false;
  int64_t items = 0;
  // The category could not use alteration IDs (a snapshot or date-window path ran instead): what it
  // sends then depends on more than the change probe sees.
  bool fell_back = false;
};

}  // namespace brenvault::sync
