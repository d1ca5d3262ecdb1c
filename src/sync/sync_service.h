// The sync engine: one run over every Tally company, the initial bulk path or the incremental path
// per company, the run status, and automatic sync on a timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/host_parts.h"
#include "core/scheduler.h"
#include "records/status_records.h"
#include "sync/category_sync.h"
#include "sync/change_probe.h"
#include "sync/sync_context.h"

namespace brenvault::sync {

// `done` of `total` items of a long step, `elapsed_seconds` into it; a total of 0 or less is unknown.
void SetShareDone(SyncProgress& progress, int64_t done, int64_t total, double elapsed_seconds);

// One row of the categories a company's run sends.
struct CategoryStep;

struct SyncOptions {
  PollSettings poll;
  // The auto-sync period; unset means the configured minutes, read when auto-sync starts.
  std::optional<std::chrono::milliseconds> auto_interval;
  // The auto-sync's timers, the time of day and the waits while the cloud imports.
  std::shared_ptr<Scheduler> scheduler = SystemScheduler();
};

class Service final : public AutoSyncControl {
 public:
  Service(SyncCollaborators parts, const Logger& logger, SyncOptions options = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] SyncStatus GetStatus() const;
  void StartAutoSync() override;
  void StopAutoSync() override;
  SyncStatus SyncAutoNow();
  SyncStatus SyncManualNow();

 private:
  enum class Mode { kAuto, kManual };
  struct RunTotals {
    int successes = 0;
    int failures = 0;
    int skipped = 0;
    int64_t items = 0;
  };

  SyncStatus SyncNow(Mode mode);
  // One run over every company; the error is the run's outcome.
  std::optional<Error> RunAllCompanies(Mode mode, int64_t& total);
  void SyncOneCompany(Mode mode, const tally::Company& company, RunTotals& totals);
  SyncStatus FinishRun(const std::optional<Error>& run_error, int64_t total);
  Result<int64_t> SyncSingleCompany(Mode mode, const std::string& company_id,
                                    const std::string& company_name);
  Result<int64_t> SyncIncremental(const std::string& company_id, const std::string& company_name,
                                  const RunPlan& plan);
  // Asks Tally's change probe and decides what the company's run reads.
  [[nodiscard]] Result<RunPlan> PlanRun(const std::string& company_id, const std::string& company_name);
  // The company could not be read: its status entry says why and what to do.
  void RecordFailure(const std::string& company_name, const Error& error);
  void SaveProbeBaseline(const std::string& company_id, const tally::CompanyChangeProbe& probe,
                         const std::string& last_full_scan_at);
  // Whether a warning of this kind about the company is the first today (the rest go to INFO or nowhere).
  bool FirstTimeToday(const std::string& company_id, std::string_view what);
  // A company's run failed part-way: its baseline takes the watermarks the passed steps moved.
  Error KeepBaselineAfterFailure(const std::string& company_id, const RunPlan& plan, Error error);
  // `times` without its total: the company's run is timed from company_started_.
  void RecordTallyAccess(const std::string& company_name, std::string scope, std::string reason,
                         int64_t items, RunTimes times = {});
  static InitialSyncHints InitialHints(const RunPlan& plan);
  Result<CategoryResult> SyncCategory(const std::string& company_id, const std::string& company_name,
                                      const CategoryStep& step);

  SyncContext context_;
  SyncOptions options_;

  // The share of a long step done, and the time left at its rate so far (called under mutex_).
  void ShowShareDone(int64_t done, int64_t total, std::chrono::steady_clock::time_point now);
  void ClearShareDone();
  mutable std::mutex mutex_;  // status, the auto-sync state
  SyncStatus status_;
  bool running_ = false;
  // Each start's first run and ticker; a stopped one is kept until the service ends, which waits
  // for its run in progress.
  std::vector<Timer> auto_runs_;
  // What each company's run asked of Tally, for the status once the run ends (guarded by mutex_).
  std::vector<TallyAccess> run_access_;
  // Warnings said once a day per company: key to the local date it was last said (the run's thread
  // only; runs never overlap).
  std::map<std::string, std::string> warned_on_;
  // When the company's run in progress began, on the time source's steady clock (the run's thread only).
  std::chrono::steady_clock::time_point company_started_;
  // When the step whose share done the progress says began (guarded by mutex_).
  std::optional<std::chrono::steady_clock::time_point> progress_started_;
};

}  // namespace brenvault::sync
