// Ledger sync: changed ledgers by alteration ID through a delta import, deleted ledgers reported,
// and a full snapshot when the scan cannot be used.
#include <nlohmann/json.hpp>
#include <set>

#include "api/endpoints.h"
#include "sync/alter_id_step.h"
#include "sync/category_sync.h"
#include "sync/delete_sweep.h"
#include "sync/snapshot_step.h"

namespace brenvault::sync {
namespace {

// Exports the ledgers to the URL it is given, asks for an import of the uploaded object and waits
// for that import to end. Ok therefore means the import finished, not just that the file went up,
// and the callers rely on this before they move a baseline or a watermark. The mode is "snapshot"
// for a full list and "delta" for changed ledgers only.
Status UploadLedgerBulk(const SyncContext& context, const std::string& company_id,
                        const std::vector<tally::Ledger>& ledgers, const std::string& mode) {
  api::Client& api = context.parts.api;
  auto uploaded = BulkExportUpload(api, context.logger, company_id, "ledgers", [&](const std::string& url) {
    return context.parts.exporter.ExportLedgers(ledgers, url);
  });
  if (!uploaded) return uploaded.error().Wrap("bulk ledger export/upload failed");
  context.logger.Info("[BULK] Uploaded ledger CSV",
                      {{"mode", mode}, {"rows", uploaded->rows}, {"objectPath", uploaded->object_path}});
  auto import = api::TriggerBulkImportWithMode(api, company_id, uploaded->object_path, "ledgers", mode);
  if (!import) return import.error().Wrap("failed to trigger ledger bulk import");
  if (Status done = PollImportStatus(api, context.logger, *context.time, context.poll, company_id,
                                     import->import_id, "ledgers");
      !done) {
    return done.error().Wrap("ledger bulk import failed");
  }
  return Ok();
}

// The fallback path: reads every ledger and lets RunSnapshotStep decide by checksum whether to
// send them. The callbacks set on the step capture this function's locals by reference, so the
// step must run before the function returns.
Result<CategoryResult> SyncLedgerSnapshotBulk(const SyncContext& context, const std::string& company_id,
                                              const std::string& company_name, const std::string& reason) {
  auto ledgers = context.parts.tally.GetLedgers(company_name);
  if (!ledgers) return ledgers.error().Wrap("failed to fetch ledgers");
  const Logger& logger = context.logger;
  SnapshotStep step("ledgers", CalculateChecksum(*ledgers), static_cast<int64_t>(ledgers->size()));
  logger.Debug("[CHECKSUM]",
               {{"category", "ledgers"}, {"checksum", step.checksum}, {"source", "bulk_snapshot"}});
  step.send = [&] { return UploadLedgerBulk(context, company_id, *ledgers, "snapshot"); };
  step.on_unchanged = [&] {
    logger.Debug("[SYNC] Skipping - no changes detected",
                 {{"category", "ledgers"}, {"source", "bulk_snapshot"}});
  };
  // An empty ledger list gets no "Syncing" line; this affects the log only, not whether the step
  // sends.
  step.on_sending = [&] {
    if (ledgers->empty()) return;
    logger.Info(
        "[SYNC] Syncing",
        {{"category", "ledgers"}, {"items", ledgers->size()}, {"mode", "snapshot"}, {"reason", reason}});
  };
  step.on_send_failed = [&](const Error& error) {
    logger.Error("[SYNC] Failed to upload",
                 {{"category", "ledgers"}, {"mode", "snapshot"}, {"error", error}});
    logger.Warn("[CHECKSUM] Keeping old checksum due to upload failure", {{"category", "ledgers"}});
  };
  // The fallback is marked before the early return below, so an unchanged snapshot also reports
  // it. An unchanged snapshot leaves the known GUIDs and the watermark as they were.
  auto result = RunSnapshotStep(context.parts.state.checksums, company_id, step);
  if (result) result->fell_back = true;
  if (!result || !result->changed) return result;
  // The snapshot is the new baseline for the scan path.
  if (Status seeded =
          context.parts.state.ledger_ids.SetKnownGUIDs(company_id, LedgerGUIDsFromLedgers(*ledgers));
      !seeded) {
    // Leaving here keeps the old watermark, so it is not moved when the GUID set could not be
    // saved. The store still holds the new set in memory and writes it at the next set.
    return seeded.error();
  }
  // With ledgers at alteration IDs 40, 75 and 62 the watermark becomes 75. A highest of 0 gives no
  // usable position, so the stored watermark stays.
  if (const int64_t highest = MaxAlterID(*ledgers); highest > 0) {
    context.parts.store.SetCompanyLastLedgerAlterID(company_id, highest);
  }
  return result;
}

// Picks the wanted ledgers by GUID and moves them out of the vector, so the caller must not read
// those entries afterwards. When a GUID occurs twice the later ledger wins, and a wanted GUID that
// is not found simply has no entry.
std::map<std::string, tally::Ledger> KeepWanted(std::vector<tally::Ledger>& ledgers,
                                                const std::set<std::string>& wanted) {
  std::map<std::string, tally::Ledger> by_guid;
  for (tally::Ledger& ledger : ledgers) {
    if (wanted.contains(ledger.tally_guid)) by_guid[ledger.tally_guid] = std::move(ledger);
  }
  return by_guid;
}

Result<std::map<std::string, tally::Ledger>> FetchChangedLedgers(
    const SyncContext& context, const std::string& company_name,
    const std::vector<tally::LedgerAlterIDProbe>& changed, int64_t watermark) {
  // A set, so that repeated rows count once: rows A, A and B give a size of 2, which can be
  // compared with the number of distinct ledgers found.
  std::set<std::string> wanted;
  for (const auto& row : changed) wanted.insert(row.tally_guid);
  // First only the ledgers above the watermark. A Tally that ignores the filter answers every ledger,
  // which still holds the changed ones; one that fails, or leaves one out, gets the whole export.
  auto filtered = context.parts.tally.GetLedgers(company_name, tally::AlterIDFilter{watermark, std::nullopt});
  if (filtered) {
    auto by_guid = KeepWanted(*filtered, wanted);
    // Equal sizes are proof enough, because KeepWanted only returns GUIDs from the wanted set.
    // With A, B and C wanted and only A and C answered, 2 is not 3 and the whole export follows. A
    // wanted row at or below the watermark can be left out this way.
    if (by_guid.size() == wanted.size()) return by_guid;
  } else if (!TallyCannotServe(filtered.error())) {
    // A busy Tally or a closed company is no reason for the whole export: the next run asks again.
    return filtered.error().Wrap("failed to fetch changed ledgers");
  }
  auto ledgers = context.parts.tally.GetLedgers(company_name);
  if (!ledgers) return ledgers.error().Wrap("failed to fetch changed ledgers");
  // This result may still lack wanted ledgers, for example one deleted since the scan. That is not
  // an error here; the caller has to compare it with the changed rows.
  return KeepWanted(*ledgers, wanted);
}

// One run's changed ledgers, read from the scan.
class LedgerChanges final : public AlterIDCategory<tally::LedgerAlterIDProbe, tally::Ledger> {
 public:
  // The order matters: the base reads the watermark with the company_id parameter before it is
  // moved from, and known_ is loaded with the member company_id_, which is declared ahead of it.
  // The context and the scan are kept as references and must outlive this object.
  LedgerChanges(const SyncContext& context, std::string company_id, std::string company_name,
                const tally::LedgerScan& scan)
      : AlterIDCategory("ledger", context.parts.store.GetCompanyLastLedgerAlterID(company_id),
                        /*send_empty=*/false),
        context_(context),
        company_id_(std::move(company_id)),
        company_name_(std::move(company_name)),
        scan_(scan),
        known_(context.parts.state.ledger_ids.GetKnownGUIDs(company_id_)) {}

  // True for a scanned ledger that the known set does not hold. Without a baseline it is false for
  // every row, while an empty baseline makes it true for every row that has a GUID. Rows without a
  // GUID cannot be looked up and never count as lacking.
  [[nodiscard]] bool CloudLacks(const tally::LedgerAlterIDProbe& row) const override {
    return known_ != nullptr && !row.tally_guid.empty() && !known_->Contains(row.tally_guid);
  }

  void OnScanned(const std::vector<tally::LedgerAlterIDProbe>& changed) override {
    context_.logger.Info("[LEDGER_ALTERID] Ledger scan completed",
                         {{"company", company_name_},
                          {"previousAlterID", watermark()},
                          {"scanCount", scan_.rows.size()},
                          {"maxScannedAlterID", MaxAlterID(scan_.rows)},
                          {"changedCount", changed.size()},
                          {"maxChangedAlterID", MaxAlterID(changed)}});
  }

  Result<std::map<std::string, tally::Ledger>> Fetch(
      const std::vector<tally::LedgerAlterIDProbe>& changed) override {
    return FetchChangedLedgers(context_, company_name_, changed, watermark());
  }

  // Only logs, with the missing GUIDs listed; it does not touch the stored watermark itself.
  void OnIncomplete(const std::vector<tally::LedgerAlterIDProbe>& changed,
                    const std::vector<tally::Ledger>& matched,
                    const std::vector<std::string>& missing) override {
    context_.logger.Warn("[LEDGER_ALTERID] Changed ledger payload fetch incomplete; watermark held",
                         {{"company", company_name_},
                          {"previousAlterID", watermark()},
                          {"changedCount", changed.size()},
                          {"matchedCount", matched.size()},
                          {"missingCount", missing.size()},
                          {"missingGUIDs", RawJson{nlohmann::json(missing).dump()}}});
  }

  // Returns the upload's status unchanged after logging a failure. The next watermark is used only
  // in the log here; storing it is left to Advance, so a failed upload does not move it.
  Status Send(const std::vector<tally::Ledger>& matched, int64_t next) override {
    Status sent = UploadLedgerBulk(context_, company_id_, matched, "delta");
    if (!sent) {
      context_.logger.Error("[SYNC] Failed to upload",
                            {{"category", "ledgers"}, {"mode", "delta"}, {"error", sent.error()}});
      context_.logger.Warn(
          "[LEDGER_ALTERID] Keeping ledger ALTERID watermark due to upload failure",
          {{"company", company_name_}, {"previousAlterID", watermark()}, {"nextAlterID", next}});
    }
    return sent;
  }

  void Advance(int64_t next, size_t sent) override {
    context_.parts.store.SetCompanyLastLedgerAlterID(company_id_, next);
    context_.logger.Info("[LEDGER_ALTERID] Ledger watermark advanced", {{"company", company_name_},
                                                                        {"previousAlterID", watermark()},
                                                                        {"nextAlterID", next},
                                                                        {"uploadedCount", sent}});
  }

  // The second witness of a mass deletion: the company is listed by its probe, and a second scan
  // holds as many ledgers as the first.
  Result<bool> ConfirmLedgerCount() {
    // Asked even when the probe is remembered as refused: only whether the company is listed counts.
    if (auto probe = context_.parts.tally.GetCompanyChangeProbe(company_name_);
        !probe && !TallyCannotServe(probe.error())) {
      // An error other than "cannot serve" leaves the question open, so it is passed on as an
      // error and not as a "no".
      return probe.error();
    }
    auto again = context_.parts.tally.GetLedgerAlterIDScan(company_name_);
    if (!again) return again.error();
    // Compares counts, not GUIDs: 500 rows and then 500 confirm, 500 and then 498 do not. A scan
    // that is not available also answers false.
    return again->available && again->rows.size() == scan_.rows.size();
  }

  Result<int64_t> Sweep() override {
    // Built from all scanned rows, not just the changed ones; otherwise every unchanged ledger
    // would look deleted.
    const GUIDSet current = LedgerGUIDsFromProbeRows(scan_.rows);
    DeleteSweep sweep{DeletedKind::kLedgers, &context_.parts.state.ledger_ids,
                      [&current]() -> Result<RecoveredBaseline> {
                        // The recovered baseline is the current scan itself, so comparing the two
                        // finds nothing deleted.
                        return RecoveredBaseline{current, "seeded_from_scan", current.size()};
                      },
                      [this] { return ConfirmLedgerCount(); }};
    return RunDeleteSweep(context_.parts.api, context_.logger, company_id_, company_name_, current, sweep);
  }

 private:
  const SyncContext& context_;
  const std::string company_id_;
  const std::string company_name_;
  const tally::LedgerScan& scan_;
  // What the cloud holds; without it (a missing file) the scan seeds it and nothing is healed.
  const std::shared_ptr<const GUIDSet> known_;
};

}  // namespace

// Chooses between the alteration ID path and the full snapshot, based on one scan that is then
// reused for finding changes and for the delete sweep.
Result<CategoryResult> SyncLedgerCategory(const SyncContext& context, const std::string& company_id,
                                          const std::string& company_name) {
  auto scan = context.parts.tally.GetLedgerAlterIDScan(company_name);
  // Only a scan Tally answered whole but cannot serve falls back to the snapshot; a busy Tally, a
  // closed company or a cut-off answer ends the company's run.
  if (!scan && !TallyCannotServe(scan.error())) return scan.error().Wrap("ledger ALTERID scan failed");
  if (!scan || !scan->available) {
    // Read only for the two warnings below; the snapshot does not start from it.
    const int64_t watermark = context.parts.store.GetCompanyLastLedgerAlterID(company_id);
    if (!scan) {
      context.logger.Warn(
          "[LEDGER_ALTERID] Ledger scan failed; falling back to full bulk snapshot",
          {{"company", company_name}, {"previousAlterID", watermark}, {"error", scan.error()}});
      return SyncLedgerSnapshotBulk(context, company_id, company_name, "scan_error");
    }
    context.logger.Warn(
        "[LEDGER_ALTERID] Ledger scan unavailable; falling back to full bulk snapshot",
        {{"company", company_name}, {"previousAlterID", watermark}, {"scanCount", scan->rows.size()}});
    return SyncLedgerSnapshotBulk(context, company_id, company_name, "alterid_unavailable");
  }
  // Borrows the scan held in this function, which stays alive until the step below has returned.
  LedgerChanges changes(context, company_id, company_name, *scan);
  return RunAlterIDStep(scan->rows, changes);
}

}  // namespace brenvault::sync
