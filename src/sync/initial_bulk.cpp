// The first sync of a company: its whole history through one bulk import batch, then the change
// state seeded from exactly what was uploaded.
#include <algorithm>
#include <optional>

#include "api/endpoints.h"
#include "sync/alter_id_step.h"
#include "sync/categories.h"
#include "sync/category_sync.h"
#include "sync/change_detection.h"
#include "tally/values.h"

namespace brenvault::sync {
namespace {

// What the change state needs of the voucher history, taken as the vouchers pass to the CSV file.
struct VoucherFacts {
  size_t count = 0;
  GUIDSet guids;
  int64_t highest_alter_id = 0;
  std::string checksum;
  // Each voucher's day, so the next run compares Tally's fingerprints instead of scanning them all.
  std::optional<IndexWriter> index;
};

// Everything the batch carried, kept to seed the change state afterwards (the vouchers as facts
// only: a large company's history does not fit in memory twice).
struct Books {
  // Groups are kept for their checksum alone, while the ledgers also supply the known GUID set and
  // the ledger watermark after the import.
  std::vector<tally::Group> groups;
  std::vector<tally::Ledger> ledgers;
  std::vector<tally::StockItem> stock;
  VoucherFacts vouchers;
  std::vector<tally::OutstandingBill> bills;
};

}  // namespace

class InitialBulkRun {
 public:
  InitialBulkRun(const SyncContext& context, const std::string& company_id, const std::string& company_name,
                 const InitialSyncHints& hints)
      : context_(context), company_id_(company_id), company_name_(company_name), hints_(hints) {}

  void Step(const char* heading, std::string_view category) const {
    context_.logger.Info(heading, {{"company", company_name_}});
    context_.ReportCategory(category);
  }

  // Groups don't join the batch: they go out at once in a signed request of their own, so the
  // cloud may already hold them when a later step or the import fails. The list is copied because
  // RecordChecksums needs it after the import. An empty list sends no request and is still a
  // success.
  Status SendGroups(const Result<std::vector<tally::Group>>& groups) {
    if (!groups) return groups.error().Wrap("failed to fetch groups");
    books_.groups = *groups;
    items_ += static_cast<int64_t>(groups->size());
    if (groups->empty()) return Ok();
    Status sent = api::SyncDataSignedWithCompany(context_.parts.api, "/sync/groups", company_id_, *groups);
    if (!sent) return sent.error().Wrap("failed to sync groups");
    return Ok();
  }

  // Fetched records of one category into a CSV file of the batch; an empty list adds no file.
  template <typename Record>
  Status Upload(Result<std::vector<Record>> fetched, std::vector<Record>& kept, const std::string& type,
                const char* fetch_error, const char* failure, const char* logged) {
    if (!fetched) return fetched.error().Wrap(fetch_error);
    // The records are moved, not copied, into the matching list of books_, and this happens before
    // the empty check so that the list always mirrors what was fetched. Later checksums and
    // seeding read it from there.
    kept = std::move(*fetched);
    items_ += static_cast<int64_t>(kept.size());
    if (kept.empty()) return Ok();
    // The callback receives the upload URL and picks the Export overload by the record type, so a
    // new record type needs an overload of its own before this template compiles for it.
    auto uploaded = BulkExportUpload(context_.parts.api, context_.logger, company_id_, type,
                                     [&](const std::string& url) { return Export(kept, url); });
    if (!uploaded) return uploaded.error().Wrap(failure);
    // Added only after the upload succeeded, so the batch never names a file that did not arrive.
    manifest_.push_back({type, uploaded->object_path});
    context_.logger.Info(logged, {{"company", company_name_}, {"rows", uploaded->rows}});
    return Ok();
  }

  // The history goes from Tally to the CSV file window by window. The file is uploaded only once
  // every window arrived, and a file that failed to write is reported only then, as a list-based
  // export would: a fetch failure always comes first.
  // `expected`: how many vouchers Tally counts in the history, 0 when unknown; only the progress
  // shown uses it.
  Status UploadVouchers(const std::string& from_date, const std::string& to_date, const WindowFetch& fetch,
                        const VoucherWindowSizing& sizing, int64_t expected) {
    BulkExporter& exporter = context_.parts.exporter;
    CsvExport file = exporter.BeginVoucherExport();
    VoucherFacts& facts = books_.vouchers;
    ListChecksum<tally::Voucher> checksum;
    GUIDSet::Builder guids;
    IndexWriter index = context_.parts.state.voucher_days.Writer(company_id_);
    bool index_whole = true;
    context_.ReportProgress(0, expected);
    Status fetched = StreamInitialVouchersSized(
        company_name_, from_date, to_date, fetch, context_.logger,
        [&](std::vector<tally::Voucher>&& window) {
          for (const tally::Voucher& voucher : window) {
            file.Add(voucher);
            checksum.Add(voucher);
            guids.Add(voucher.tally_guid);
            if (const auto day = DayOf(voucher.date)) {
              index.Add(voucher.tally_guid,
                        KnownVoucher{*day, voucher.alter_id,
                                     tally::VoucherNumberValue(voucher.voucher_number), true});
            } else {
              index_whole = false;
            }
            facts.highest_alter_id = std::max(facts.highest_alter_id, voucher.alter_id);
          }
          facts.count += window.size();
          // Tally counts the vouchers the history leaves out (cancelled ones, orders) too.
          context_.ReportProgress(static_cast<int64_t>(facts.count + passed_over_.size()), expected);
        },
        sizing);
    if (!fetched) return fetched.error().Wrap("failed to fetch vouchers");
    const auto streamed = context_.time->Ticks();
    facts.checksum = std::move(checksum).Finish();
    facts.guids = std::move(guids).Build();
    for (const auto& [guid, known] : passed_over_) index.Add(guid, known);
    passed_over_.clear();
    if (index_whole && passed_over_whole_) facts.index = std::move(index);
    items_ += static_cast<int64_t>(facts.count);
    if (facts.count == 0) return Ok();
    auto uploaded = BulkExportUpload(
        context_.parts.api, context_.logger, company_id_, "vouchers",
        [&](const std::string& url) { return exporter.FinishVoucherExport(file, facts.count, url); });
    if (!uploaded) return uploaded.error().Wrap("bulk voucher import failed");
    times_.voucher_file_ms = context_.MillisecondsSince(streamed);
    manifest_.push_back({"vouchers", uploaded->object_path});
    context_.logger.Info("[BULK] Uploaded vouchers CSV",
                         {{"company", company_name_}, {"rows", uploaded->rows}});
    return Ok();
  }

  // Must follow all category steps, since the batch covers just the files in the manifest at this
  // moment. It returns only when polling has ended, and cloud_import_ms, which spans both the
  // trigger and the polling, is set on success alone.
  Status SubmitBatch() {
    context_.ReportCategory("import");
    context_.logger.Info("[BULK] Step 6: Submitting initial bulk batch",
                         {{"company", company_name_}, {"files", manifest_.size()}});
    const auto submitted = context_.time->Ticks();
    auto batch = api::TriggerBulkImportBatch(context_.parts.api, company_id_, manifest_);
    if (!batch) return batch.error().Wrap("failed to trigger initial bulk batch");
    if (Status done = PollBulkBatchStatus(context_.parts.api, context_.logger, *context_.time, context_.poll,
                                          company_id_, batch->batch_id);
        !done) {
      return done.error().Wrap("initial bulk batch failed");
    }
    times_.cloud_import_ms = context_.MillisecondsSince(submitted);
    return Ok();
  }

  // Checksums of exactly what was uploaded, so the next run sends only what changed since.
  void RecordChecksums() const {
    const std::pair<const char*, std::string> checksums[] = {
        {"groups", CalculateChecksum(books_.groups)},
        {"ledgers", CalculateChecksum(books_.ledgers)},
        {"stock", CalculateChecksum(books_.stock)},
        {"vouchers", books_.vouchers.checksum},
        {"outstanding", CalculateChecksum(books_.bills)}};
    for (const auto& [category, checksum] : checksums) {
      context_.parts.state.checksums.SetChecksum(company_id_, category, checksum);
      context_.logger.Debug("[CHECKSUM] Updated after initial bulk sync", {{"category", category}});
    }
  }

  // A failure here is logged and swallowed, because the imported books stand without the report
  // and should not be sent again for its sake. Its items count only when the report changed.
  void SyncProfitAndLoss() {
    context_.ReportCategory("profitAndLoss");
    auto pnl = SyncProfitAndLossReport(context_, company_id_, company_name_);
    if (!pnl) {
      context_.logger.Warn("[PNL] Profit and Loss report sync failed after initial bulk; continuing",
                           {{"company", company_name_}, {"error", pnl.error()}});
    } else if (pnl->changed) {
      items_ += pnl->items;
    }
  }

  Status SeedChangeState(const std::string& finished_at);

  [[nodiscard]] const SyncContext& context() const { return context_; }
  [[nodiscard]] const std::string& company_name() const { return company_name_; }
  [[nodiscard]] const InitialSyncHints& hints() const { return hints_; }
  Books& books() { return books_; }
  [[nodiscard]] int64_t items() const { return items_; }
  RunTimes& times() { return times_; }
  // A voucher the history's answers left out (cancelled, an order): not sent, but counted by Tally's
  // fingerprints, so the index keeps its day too.
  void PassedOver(const tally::VoucherScanEntry& row) {
    // One without GUID could be heard twice (a window split after a failed answer): the first check
    // learns its day from a scan instead.
    if (row.tally_guid.empty()) return;
    if (const auto facts = FactsOf(row, false)) {
      passed_over_.insert_or_assign(std::string(row.tally_guid), *facts);
    } else {
      passed_over_whole_ = false;
    }
  }

 private:
  // These overloads let Upload stay generic: the element type of the list decides which exporter
  // method writes the file.
  Result<int64_t> Export(const std::vector<tally::Ledger>& r, const std::string& url) const {
    return context_.parts.exporter.ExportLedgers(r, url);
  }
  Result<int64_t> Export(const std::vector<tally::StockItem>& r, const std::string& url) const {
    return context_.parts.exporter.ExportStock(r, url);
  }
  Result<int64_t> Export(const std::vector<tally::Voucher>& r, const std::string& url) const {
    return context_.parts.exporter.ExportVouchers(r, url);
  }
  Result<int64_t> Export(const std::vector<tally::OutstandingBill>& r, const std::string& url) const {
    return context_.parts.exporter.ExportOutstanding(r, url);
  }

  const SyncContext& context_;
  const std::string& company_id_;
  const std::string& company_name_;
  const InitialSyncHints& hints_;
  Books books_;
  int64_t items_ = 0;
  RunTimes times_;
  std::vector<api::BulkImportManifestItem> manifest_;
  // By GUID: a window split after a failed answer may pass the same one over twice.
  std::map<std::string, KnownVoucher> passed_over_;
  bool passed_over_whole_ = true;
};

Status InitialBulkRun::SeedChangeState(const std::string& finished_at) {
  StateStores& state = context_.parts.state;
  Store& store = context_.parts.store;
  if (Status seeded = state.voucher_ids.SetKnownGUIDs(company_id_, std::move(books_.vouchers.guids));
      !seeded) {
    return seeded.error().Wrap("failed to seed voucher ID store");
  }
  if (!books_.ledgers.empty()) {
    if (Status seeded = state.ledger_ids.SetKnownGUIDs(company_id_, LedgerGUIDsFromLedgers(books_.ledgers));
        !seeded) {
      return seeded.error().Wrap("failed to seed ledger ID store");
    }
  }
  if (const int64_t highest = books_.vouchers.highest_alter_id; highest > 0) {
    store.SetCompanyLastVoucherAlterID(company_id_, highest);
    context_.logger.Info("[ALTERID] Initial voucher watermark captured",
                         {{"company", company_name_}, {"maxAlterID", highest}});
  } else if (books_.vouchers.count > 0) {
    context_.logger.Warn("[ALTERID] Initial voucher watermark not captured; vouchers did not expose ALTERID",
                         {{"company", company_name_}, {"voucherCount", books_.vouchers.count}});
  }
  if (const int64_t highest = MaxAlterID(books_.ledgers); highest > 0) {
    store.SetCompanyLastLedgerAlterID(company_id_, highest);
  }
  // Vouchers without GUID were not kept: the first check learns their days from a scan of those days.
  if (books_.vouchers.index) {
    if (Status kept = state.voucher_days.Set(company_id_, std::move(*books_.vouchers.index)); !kept) {
      context_.logger.Warn("[FINGERPRINT] Failed to keep the voucher day index",
                           {{"company", company_name_}, {"error", kept.error()}});
    }
  } else {
    state.voucher_days.Forget(company_id_);
  }
  store.SetInitialSyncComplete(company_id_);
  store.SetCompanyLastSyncAt(company_id_, finished_at);
  return Ok();
}

Status FirstSyncGroups(InitialBulkRun& run) {
  return run.SendGroups(run.context().parts.tally.GetGroups(run.company_name()));
}

Status FirstSyncLedgers(InitialBulkRun& run) {
  return run.Upload(run.context().parts.tally.GetLedgers(run.company_name()), run.books().ledgers, "ledgers",
                    "failed to fetch ledgers", "bulk ledger import failed", "[BULK] Uploaded ledgers CSV");
}

Status FirstSyncStock(InitialBulkRun& run) {
  return run.Upload(run.context().parts.tally.GetStockItems(run.company_name()), run.books().stock, "stock",
                    "failed to fetch stock items", "bulk stock import failed", "[BULK] Uploaded stock CSV");
}

namespace {

// Calls `call` and adds the time it took to `spent_ms`.
template <typename Call>
auto Timed(const SyncContext& context, int64_t& spent_ms, const Call& call) {
  const auto start = context.time->Ticks();
  auto result = call();
  spent_ms += context.MillisecondsSince(start);
  return result;
}

// How many vouchers Tally counts from `from` to `to`, from its month fingerprints (one short answer),
// so the progress can say how much of the history is done; 0 when they cannot be had.
int64_t ExpectedVouchers(const SyncContext& context, InitialBulkRun& run, const std::string& from,
                         const std::string& to, int64_t& tally_ms) {
  if (context.Refused(kFingerprintRequest)) return 0;
  auto months = Timed(context, tally_ms, [&] {
    return context.parts.tally.GetVoucherFingerprints(run.company_name(), from, to,
                                                      tally::FingerprintGrain::kMonth);
  });
  if (!months) {
    context.NoteRefusal(kFingerprintRequest, months.error());
    return 0;
  }
  int64_t count = 0;
  for (const auto& month : *months) count += std::max<int64_t>(month.count, 0);
  return count;
}

}  // namespace

Status FirstSyncVouchers(InitialBulkRun& run) {
  const SyncContext& context = run.context();
  tally::Client& tally = context.parts.tally;
  // Every request for the history counts as Tally's time, the answer's decoding included.
  int64_t& tally_ms = run.times().tally_vouchers_ms;
  const auto passed_over = [&run](const tally::VoucherScanEntry& row) { run.PassedOver(row); };
  const WindowFetch fetch = [&](const std::string& company, const std::string& from, const std::string& to) {
    return Timed(context, tally_ms,
                 [&] { return tally.GetVouchers(company, from, to, std::nullopt, passed_over); });
  };
  VoucherWindowSizing sizing;
  sizing.target_vouchers = context.parts.store.GetVoucherAnswerTarget();
  sizing.highest_alter_id = run.hints().highest_voucher_alter_id;
  sizing.day_fetch = [&](const std::string& company, const std::string& day, int64_t above,
                         std::optional<int64_t> up_to) {
    return Timed(context, tally_ms, [&] {
      return tally.GetVouchers(company, day, day, tally::AlterIDFilter{above, up_to}, passed_over);
    });
  };
  sizing.day_span = [&](const std::string& company,
                        const std::string& day) -> Result<tally::VoucherFingerprint> {
    if (auto refused = context.Refused(kFingerprintRequest)) return Error(*refused, ErrorCode::kRefused);
    auto rows = Timed(context, tally_ms, [&] {
      return tally.GetVoucherFingerprints(company, day, day, tally::FingerprintGrain::kDay);
    });
    if (!rows) {
      context.NoteRefusal(kFingerprintRequest, rows.error());
      return rows.error();
    }
    if (rows->size() != 1) return Error("no single fingerprint for " + day, ErrorCode::kInvalidInput);
    return rows->front();
  };
  sizing.day_alter_ids = [&](const std::string& company,
                             const std::string& day) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    auto scanned = Timed(context, tally_ms, [&] {
      return tally.StreamVoucherAlterIDScan(company, day, day, [&ids](const tally::VoucherScanEntry& row) {
        if (!row.tally_guid.empty()) ids.push_back(row.alter_id);
      });
    });
    if (!scanned) return scanned.error();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  sizing.day_counts = [&](const std::string& company, const std::string& from,
                          const std::string& to) -> Result<std::vector<tally::VoucherDayCount>> {
    // Counts this Tally refused or held unanswered are not asked again for a day.
    if (auto refused = context.Refused(kDayCountRequest)) return Error(*refused, ErrorCode::kRefused);
    auto counted = Timed(context, tally_ms, [&] { return tally.GetVoucherDayCounts(company, from, to); });
    if (!counted) context.NoteRefusal(kDayCountRequest, counted.error());
    return counted;
  };
  const std::string today = LocalCompactDate(context.clock());
  const std::string from = std::min(run.hints().vouchers_from, today);
  return run.UploadVouchers(from, today, fetch, sizing,
                            ExpectedVouchers(context, run, from, today, tally_ms));
}

Status FirstSyncOutstanding(InitialBulkRun& run) {
  return run.Upload(run.context().parts.tally.GetOutstanding(run.company_name()), run.books().bills,
                    "outstanding", "failed to fetch outstanding", "bulk outstanding import failed",
                    "[BULK] Uploaded outstanding CSV");
}

// The order matters: every category is sent, the batch is imported, and only then is change state
// written. A failure in a step or in the import returns before any checksum, known GUID or
// watermark is stored, so no later run mistakes the missing data for synced data.
Result<FirstSyncResult> SyncInitialBulk(const SyncContext& context, const std::string& company_id,
                                        const std::string& company_name, const InitialSyncHints& hints) {
  InitialBulkRun run(context, company_id, company_name, hints);
  for (const CategoryStep& step : CategorySteps()) {
    run.Step(step.first_sync_heading, step.name);
    if (Status sent = step.first_sync(run); !sent) return sent.error();
  }
  if (Status imported = run.SubmitBatch(); !imported) return imported.error();
  run.RecordChecksums();
  run.SyncProfitAndLoss();
  // Taken once, after the Profit and Loss report and before seeding, so the stored last sync time
  // does not include the time seeding takes.
  const std::string finished_at = context.Now();
  if (Status seeded = run.SeedChangeState(finished_at); !seeded) return seeded.error();
  context.logger.Info("[BULK] Initial bulk sync completed",
                      {{"company", company_name}, {"totalItems", run.items()}});
  return FirstSyncResult{run.items(), run.times()};
}

}  // namespace brenvault::sync
