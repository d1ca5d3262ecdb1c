/*
 * Finds records that were known before and are now gone, reports their GUIDs to the cloud, and
 * then updates the stored known set. One entry point compares a full current set with a baseline;
 * the other takes additions and deletions already worked out. Both then take the same path: a
 * guard against implausibly large deletions, a log line, a chunked upload, and the store update
 * last. An error on that path returns early, so the known set changes only once the steps before
 * it have succeeded.
 */
#include "sync/delete_sweep.h"

#include <nlohmann/json.hpp>

#include "api/endpoints.h"
#include "sync/change_detection.h"

namespace brenvault::sync {
namespace {

// The list is serialized here, so the log field gets a JSON array; an empty list gives []. With
// its default settings, dump() throws on a string that is not valid UTF-8.
RawJson JsonList(const std::vector<std::string>& values) { return RawJson{nlohmann::json(values).dump()}; }

// Holds references to the company name and source, so both strings must outlive it; the sweeps
// build it from locals and parameters that last for the whole call.
struct SweepFacts {
  const std::string& company_name;
  const std::string& source;
  size_t known = 0;
  size_t current = 0;
  size_t server = 0;  // the baseline's size when the cloud provided it
};

// Runs after the guard and before the upload, so this line records candidates, not deletions the
// cloud has accepted. The voucher entry repeats the current count as tallyCount and the deleted
// count as deletedCount, and adds the server count; the ledger entry has none of these.
void LogDetected(const Logger& logger, DeletedKind kind, const SweepFacts& f,
                 const std::vector<std::string>& deleted) {
  if (kind == DeletedKind::kLedgers) {
    logger.Warn("[LEDGER_DELETE] Hard-deleted ledgers detected", {{"company", f.company_name},
                                                                  {"baselineSource", f.source},
                                                                  {"knownCount", f.known},
                                                                  {"currentCount", f.current},
                                                                  {"deletedCandidateCount", deleted.size()},
                                                                  {"deletedGUIDs", JsonList(deleted)}});
    return;
  }
  logger.Warn("[VOUCHER_DELETE] Hard-deleted vouchers detected", {{"company", f.company_name},
                                                                  {"baselineSource", f.source},
                                                                  {"knownCount", f.known},
                                                                  {"currentCount", f.current},
                                                                  {"serverCount", f.server},
                                                                  {"tallyCount", f.current},
                                                                  {"deletedCandidateCount", deleted.size()},
                                                                  {"deletedCount", deleted.size()},
                                                                  {"deletedGUIDs", JsonList(deleted)}});
}

// Both sweeps call this after any store update has succeeded, so the line also means that no save
// failed.
void LogNoDeletes(const Logger& logger, DeletedKind kind, const SweepFacts& f) {
  if (kind == DeletedKind::kLedgers) {
    logger.Info("[LEDGER_DELETE] Sweep completed with no hard deletes", {{"company", f.company_name},
                                                                         {"baselineSource", f.source},
                                                                         {"knownCount", f.known},
                                                                         {"currentCount", f.current},
                                                                         {"deletedCandidateCount", 0}});
    return;
  }
  logger.Info("[VOUCHER_DELETE] Sweep completed with no hard deletes", {{"company", f.company_name},
                                                                        {"baselineSource", f.source},
                                                                        {"knownCount", f.known},
                                                                        {"currentCount", f.current},
                                                                        {"serverCount", f.server},
                                                                        {"tallyCount", f.current},
                                                                        {"deletedCandidateCount", 0}});
}

// The trailing space is part of the tag, because callers append the message directly to it.
const char* Tag(DeletedKind kind) {
  return kind == DeletedKind::kLedgers ? "[LEDGER_DELETE] " : "[VOUCHER_DELETE] ";
}

// Refuses a mass deletion nothing confirmed: no record is reported, the known set stays.
Status GuardMassDeletion(const Logger& logger, DeletedKind kind, const SweepFacts& f, size_t deleted,
                         const DeleteSweep& sweep) {
  if (!IsMassDeletion(deleted, f.known)) return Ok();
  // Reached only above the mass-deletion threshold. An absent witness counts as "not confirmed",
  // and a witness that returns an error is refused in the same way, so only an explicit true lets
  // the deletion through.
  Result<bool> confirmed = sweep.witness ? sweep.witness() : Result<bool>(false);
  if (confirmed && *confirmed) {
    logger.Warn(std::string(Tag(kind)) + "Mass deletion confirmed by Tally",
                {{"company", f.company_name},
                 {"knownCount", f.known},
                 {"currentCount", f.current},
                 {"deletedCandidateCount", deleted}});
    return Ok();
  }
  const std::string noun = kind == DeletedKind::kLedgers ? "ledgers" : "vouchers";
  // The witness field tells the two refusals apart: "disagrees" for a false or absent witness,
  // otherwise the text of the witness's own error.
  logger.Warn(std::string(Tag(kind)) + "Mass deletion not confirmed by Tally; nothing deleted",
              {{"company", f.company_name},
               {"knownCount", f.known},
               {"currentCount", f.current},
               {"deletedCandidateCount", deleted},
               {"witness", confirmed ? std::string("disagrees") : confirmed.error().Text()}});
  return Error("Tally's answer would delete " + std::to_string(deleted) + " of " + std::to_string(f.known) +
                   " known " + noun + ", and Tally did not confirm it: nothing was deleted",
               ErrorCode::kUnavailable);
}

}  // namespace

// Both conditions must hold: more than 50 records, and more than a tenth of the known ones. With
// 1000 known, 100 deletions pass (1000 > 1000 is false) and 101 do not. With 50 known, losing all
// 50 is still not a mass deletion. Multiplying avoids the rounding of an integer division.
bool IsMassDeletion(size_t deleted, size_t known) { return deleted > 50 && deleted * 10 > known; }

// Sends the GUIDs in order, at most kDeleteChunk per request; the last chunk takes the remainder,
// and an empty list sends nothing.
Status UploadDeletedGUIDs(api::Client& client, const Logger& logger, const std::string& company_id,
                          const std::string& company_name, const std::vector<std::string>& guids,
                          DeletedKind kind) {
  for (size_t start = 0; start < guids.size(); start += kDeleteChunk) {
    const size_t size = std::min(kDeleteChunk, guids.size() - start);
    std::vector<api::DeletedRecord> items;
    items.reserve(size);
    for (size_t i = start; i < start + size; ++i) items.push_back({guids[i]});
    Status sent = kind == DeletedKind::kVouchers ? api::SyncDeletedVouchers(client, company_id, items)
                                                 : api::SyncDeletedLedgers(client, company_id, items);
    if (!sent) {
      logger.Error(
          std::string(Tag(kind)) + "Failed to upload hard-delete candidates",
          {{"company", company_name}, {"chunkStart", start}, {"chunkSize", size}, {"error", sent.error()}});
      // Chunks sent before the failing one are not taken back. The callers leave the known set
      // alone on this error, so a later sweep that finds the same deletions sends the whole list
      // again from the first chunk.
      return sent;
    }
  }
  return Ok();
}

// Works from a ready-made difference, so the full current set is not needed. Returns how many
// deletions were reported, with 0 for a sweep that found none.
Result<int64_t> RunDeleteSweepOfChanges(api::Client& client, const Logger& logger,
                                        const std::string& company_id, const std::string& company_name,
                                        size_t known_size, const GUIDNames& added, const GUIDNames& deleted,
                                        const DeleteSweep& sweep) {
  const std::string source = "local";
  // The current size is derived: 1000 known, 3 deleted and 5 added gives 1002. This holds only if
  // every deleted GUID is in the known set and no added one is.
  const SweepFacts facts{company_name, source, known_size, known_size - deleted.size() + added.size(), 0};
  if (deleted.empty()) {
    // With no additions either, the store is not written at all.
    if (!added.empty()) {
      if (Status saved = sweep.known->Change(company_id, added, {}); !saved) return saved.error();
    }
    LogNoDeletes(logger, sweep.kind, facts);
    return int64_t{0};
  }
  // A refusal here also leaves the additions unsaved, so the stored set stays exactly as it was
  // before the call.
  if (Status guarded = GuardMassDeletion(logger, sweep.kind, facts, deleted.size(), sweep); !guarded) {
    return guarded.error();
  }
  const std::vector<std::string> reported(deleted.begin(), deleted.end());
  LogDetected(logger, sweep.kind, facts, reported);
  // The known set moves only after the cloud took the report, so a failed report is repeated.
  if (Status sent = UploadDeletedGUIDs(client, logger, company_id, company_name, reported, sweep.kind);
      !sent) {
    return sent.error();
  }
  // Additions and deletions go to the store in one call. If it fails, the caller gets an error
  // although the cloud already has the report.
  if (Status saved = sweep.known->Change(company_id, added, deleted); !saved) return saved.error();
  logger.Info(
      std::string(Tag(sweep.kind)) + "Hard-delete sweep uploaded and local state advanced",
      {{"company", company_name}, {"deletedCount", reported.size()}, {"currentCount", facts.current}});
  return static_cast<int64_t>(reported.size());
}

Result<int64_t> RunDeleteSweep(api::Client& client, const Logger& logger, const std::string& company_id,
                               const std::string& company_name, const GUIDSet& current,
                               const DeleteSweep& sweep) {
  // A null baseline means there is no stored set and leads to recovery below. A stored but empty
  // set is used as it is, and then nothing can count as deleted.
  std::shared_ptr<const GUIDSet> baseline = sweep.known->GetKnownGUIDs(company_id);
  std::string source = "local";
  size_t listed = baseline ? baseline->size() : 0;
  size_t server_count = 0;
  if (!baseline) {
    auto recovered = sweep.recover_baseline();
    // Without a baseline nothing can be compared, so the sweep ends here with nothing reported or
    // stored.
    if (!recovered) return recovered.error();
    baseline = std::make_shared<const GUIDSet>(std::move(recovered->guids));
    source = std::move(recovered->source);
    // The known count comes from the recovery's own figure, not the size of the recovered set, and
    // the mass-deletion threshold is measured against it.
    listed = recovered->listed;
    if (source == "server") server_count = listed;
  }
  const SweepFacts facts{company_name, source, listed, current.size(), server_count};
  // The result holds its own copies of the GUIDs, so it stays valid after the baseline is
  // released.
  const std::vector<std::string> deleted = MissingFrom(*baseline, current);
  baseline.reset();  // the store may replace it below; a large one need not stay twice
  if (deleted.empty()) {
    // Saved even when nothing was deleted, so that records new in this sweep become known and
    // their later disappearance can be noticed.
    if (Status saved = sweep.known->SetKnownGUIDs(company_id, current); !saved) return saved.error();
    LogNoDeletes(logger, sweep.kind, facts);
    return int64_t{0};
  }
  if (Status guarded = GuardMassDeletion(logger, sweep.kind, facts, deleted.size(), sweep); !guarded) {
    return guarded.error();
  }
  LogDetected(logger, sweep.kind, facts, deleted);
  // The known set moves only after the cloud took the report, so a failed report is repeated.
  if (Status sent = UploadDeletedGUIDs(client, logger, company_id, company_name, deleted, sweep.kind);
      !sent) {
    return sent.error();
  }
  // Replaces the whole set, which drops the reported GUIDs and adds new ones in one step. If this
  // fails, the old set still lists the reported GUIDs, and the next sweep can find them again.
  if (Status saved = sweep.known->SetKnownGUIDs(company_id, current); !saved) return saved.error();
  logger.Info(
      std::string(Tag(sweep.kind)) + "Hard-delete sweep uploaded and local state advanced",
      {{"company", company_name}, {"deletedCount", deleted.size()}, {"currentCount", current.size()}});
  return static_cast<int64_t>(deleted.size());
}

}  // namespace brenvault::sync
