// Ledger sync: changed ledgers by alteration ID through a delta import, deleted ledgers reported,
// and a full snapshot when the scan cannot be used.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/endpoints.h"
#include "sync/change_detection.h"
#include "sync/sync_service.h"

namespace brenvault::sync {
namespace {

constexpr size_t kDeleteChunk = 500;

std::vector<tally::LedgerAlterIDProbe> FilterLedgerAlterIDChanges(
    const std::vector<tally::LedgerAlterIDProbe>& rows, int64_t watermark) {
  std::vector<tally::LedgerAlterIDProbe> changed;
  for (const auto& row : rows) {
    if (row.alter_id > watermark) changed.push_back(row);
  }
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.alter_id < b.alter_id; });
  return changed;
}

template <typename Row>
int64_t MaxAlterId(const std::vector<Row>& rows) {
  int64_t highest = 0;
  for (const Row& row : rows) highest = std::max(highest, row.alter_id);
  return highest;
}

std::vector<std::string> GuidList(const std::vector<std::string>& guids) { return guids; }

}  // namespace

Status UploadDeletedGUIDs(api::Client& client, const Logger& logger, const std::string& company_id,
                          const std::string& company_name, const std::vector<std::string>& guids,
                          bool vouchers) {
  for (size_t start = 0; start < guids.size(); start += kDeleteChunk) {
    const size_t size = std::min(kDeleteChunk, guids.size() - start);
    std::vector<api::DeletedRecord> items;
    for (size_t i = start; i < start + size; ++i) items.push_back({guids[i]});
    Status sent = vouchers ? api::SyncDeletedVouchers(client, company_id, items)
                           : api::SyncDeletedLedgers(client, company_id, items);
    if (!sent) {
      logger.Error(
          vouchers ? "[VOUCHER_DELETE] Failed to upload hard-delete candidates"
                   : "[LEDGER_DELETE] Failed to upload hard-delete candidates",
          {{"company", company_name}, {"chunkStart", start}, {"chunkSize", size}, {"error", sent.error()}});
      return sent;
    }
  }
  return Ok();
}

Result<CategoryResult> Service::SyncLedgerCategory(const std::string& company_id,
                                                   const std::string& company_name) {
  const int64_t watermark = store_.GetCompanyLastLedgerAlterID(company_id);
  auto scan = tally_.GetLedgerAlterIDScan(company_name);
  if (!scan) {
    logger_.Warn("[LEDGER_ALTERID] Ledger scan failed; falling back to full bulk snapshot",
                 {{"company", company_name}, {"previousAlterID", watermark}, {"error", scan.error()}});
    return SyncLedgerSnapshotBulk(company_id, company_name, "scan_error");
  }
  if (!scan->available) {
    logger_.Warn(
        "[LEDGER_ALTERID] Ledger scan unavailable; falling back to full bulk snapshot",
        {{"company", company_name}, {"previousAlterID", watermark}, {"scanCount", scan->rows.size()}});
    return SyncLedgerSnapshotBulk(company_id, company_name, "alterid_unavailable");
  }
  const auto changed = FilterLedgerAlterIDChanges(scan->rows, watermark);
  logger_.Info("[LEDGER_ALTERID] Ledger scan completed", {{"company", company_name},
                                                          {"previousAlterID", watermark},
                                                          {"scanCount", scan->rows.size()},
                                                          {"maxScannedAlterID", MaxAlterId(scan->rows)},
                                                          {"changedCount", changed.size()},
                                                          {"maxChangedAlterID", MaxAlterId(changed)}});
  int64_t uploaded = 0;
  if (!changed.empty()) {
    auto ledgers = tally_.GetLedgers(company_name);
    if (!ledgers) return ledgers.error().Wrap("failed to fetch changed ledgers");
    std::map<std::string, tally::Ledger> by_guid;
    std::set<std::string> wanted;
    for (const auto& row : changed) wanted.insert(row.tally_guid);
    for (tally::Ledger& ledger : *ledgers) {
      if (wanted.contains(ledger.tally_guid)) by_guid[ledger.tally_guid] = std::move(ledger);
    }
    auto [matched, missing] = MatchChangedPayloads(changed, by_guid);
    if (!missing.empty()) {
      logger_.Warn("[LEDGER_ALTERID] Changed ledger payload fetch incomplete; watermark held",
                   {{"company", company_name},
                    {"previousAlterID", watermark},
                    {"changedCount", changed.size()},
                    {"matchedCount", matched.size()},
                    {"missingCount", missing.size()},
                    {"missingGUIDs", RawJson{nlohmann::json(missing).dump()}}});
      return Error("failed to fetch full payload for " + std::to_string(missing.size()) +
                   " changed ledger(s)");
    }
    if (!matched.empty()) {
      if (Status sent = UploadLedgerBulk(company_id, matched, "delta"); !sent) {
        logger_.Error("[SYNC] Failed to upload",
                      {{"category", "ledgers"}, {"mode", "delta"}, {"error", sent.error()}});
        logger_.Warn("[LEDGER_ALTERID] Keeping ledger ALTERID watermark due to upload failure",
                     {{"company", company_name},
                      {"previousAlterID", watermark},
                      {"nextAlterID", MaxAlterId(changed)}});
        return sent.error();
      }
    }
    int64_t next = MaxAlterId(changed);
    if (next == 0) next = MaxAlterId(matched);
    if (next > 0) {
      store_.SetCompanyLastLedgerAlterID(company_id, next);
      logger_.Info("[LEDGER_ALTERID] Ledger watermark advanced", {{"company", company_name},
                                                                  {"previousAlterID", watermark},
                                                                  {"nextAlterID", next},
                                                                  {"uploadedCount", matched.size()}});
    }
    uploaded = static_cast<int64_t>(matched.size());
  }
  auto deleted = RunLedgerDeleteSweep(company_id, company_name, LedgerGUIDsFromProbeRows(scan->rows));
  if (!deleted) {
    // The delta stays delivered and the watermark advanced; the company's pass still ends here.
    return deleted.error();
  }
  return CategoryResult{uploaded + *deleted > 0, uploaded + *deleted};
}

Result<CategoryResult> Service::SyncLedgerSnapshotBulk(const std::string& company_id,
                                                       const std::string& company_name,
                                                       const std::string& reason) {
  auto ledgers = tally_.GetLedgers(company_name);
  if (!ledgers) return ledgers.error().Wrap("failed to fetch ledgers");
  const std::string checksum = CalculateChecksum(*ledgers);
  logger_.Debug("[CHECKSUM]", {{"category", "ledgers"}, {"checksum", checksum}, {"source", "bulk_snapshot"}});
  if (checksum == checksums_.GetChecksum(company_id, "ledgers")) {
    logger_.Debug("[SYNC] Skipping - no changes detected",
                  {{"category", "ledgers"}, {"source", "bulk_snapshot"}});
    return CategoryResult{};
  }
  if (!ledgers->empty()) {
    logger_.Info(
        "[SYNC] Syncing",
        {{"category", "ledgers"}, {"items", ledgers->size()}, {"mode", "snapshot"}, {"reason", reason}});
    if (Status sent = UploadLedgerBulk(company_id, *ledgers, "snapshot"); !sent) {
      logger_.Error("[SYNC] Failed to upload",
                    {{"category", "ledgers"}, {"mode", "snapshot"}, {"error", sent.error()}});
      logger_.Warn("[CHECKSUM] Keeping old checksum due to upload failure", {{"category", "ledgers"}});
      return sent.error();
    }
  }
  checksums_.SetChecksum(company_id, "ledgers", checksum);
  if (Status seeded = ledger_ids_.SetKnownGUIDs(company_id, LedgerGUIDsFromLedgers(*ledgers)); !seeded) {
    return seeded.error();
  }
  if (const int64_t highest = MaxAlterId(*ledgers); highest > 0)
    store_.SetCompanyLastLedgerAlterID(company_id, highest);
  return CategoryResult{true, static_cast<int64_t>(ledgers->size())};
}

Status Service::UploadLedgerBulk(const std::string& company_id, const std::vector<tally::Ledger>& ledgers,
                                 const std::string& mode) {
  if (exporter_ == nullptr) return Error("bulk exporter is not configured for ledger " + mode + " sync");
  auto uploaded = BulkExportUpload(api_, logger_, company_id, "ledgers", [&](const std::string& url) {
    return exporter_->ExportLedgers(ledgers, url);
  });
  if (!uploaded) return uploaded.error().Wrap("bulk ledger export/upload failed");
  logger_.Info("[BULK] Uploaded ledger CSV",
               {{"mode", mode}, {"rows", uploaded->rows}, {"objectPath", uploaded->object_path}});
  auto import = api::TriggerBulkImportWithMode(api_, company_id, uploaded->object_path, "ledgers", mode);
  if (!import) return import.error().Wrap("failed to trigger ledger bulk import");
  if (Status done = PollImportStatus(api_, logger_, options_.poll, company_id, import->import_id, "ledgers");
      !done) {
    return done.error().Wrap("ledger bulk import failed");
  }
  return Ok();
}

Result<int64_t> Service::RunLedgerDeleteSweep(const std::string& company_id, const std::string& company_name,
                                              const std::vector<std::string>& current) {
  const auto known = ledger_ids_.GetKnownGUIDs(company_id);
  const std::vector<std::string> baseline = known ? *known : GuidList(current);
  const char* source = known ? "local" : "seeded_from_scan";
  const std::vector<std::string> deleted = DiffDeletedGUIDs(baseline, current);
  if (deleted.empty()) {
    if (Status saved = ledger_ids_.SetKnownGUIDs(company_id, current); !saved) return saved.error();
    logger_.Info("[LEDGER_DELETE] Sweep completed with no hard deletes", {{"company", company_name},
                                                                          {"baselineSource", source},
                                                                          {"knownCount", baseline.size()},
                                                                          {"currentCount", current.size()},
                                                                          {"deletedCandidateCount", 0}});
    return int64_t{0};
  }
  logger_.Warn("[LEDGER_DELETE] Hard-deleted ledgers detected",
               {{"company", company_name},
                {"baselineSource", source},
                {"knownCount", baseline.size()},
                {"currentCount", current.size()},
                {"deletedCandidateCount", deleted.size()},
                {"deletedGUIDs", RawJson{nlohmann::json(deleted).dump()}}});
  if (Status sent = UploadDeletedGUIDs(api_, logger_, company_id, company_name, deleted, false); !sent) {
    return sent.error();
  }
  if (Status saved = ledger_ids_.SetKnownGUIDs(company_id, current); !saved) return saved.error();
  logger_.Info(
      "[LEDGER_DELETE] Hard-delete sweep uploaded and local state advanced",
      {{"company", company_name}, {"deletedCount", deleted.size()}, {"currentCount", current.size()}});
  return static_cast<int64_t>(deleted.size());
}

}  // namespace brenvault::sync
