// The delete sweep: GUIDs known from the last run but missing from Tally's scan are reported to the
// cloud as hard deletions, and only then does the known set move to the scan's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/result.h"
#include "logging/logger.h"
#include "sync/known_guid_store.h"

namespace brenvault::sync {

inline constexpr size_t kDeleteChunk = 500;

enum class DeletedKind { kLedgers, kVouchers };

// Reports deleted GUIDs in chunks of 500, stopping at the first failure.
[[nodiscard]] Status UploadDeletedGUIDs(api::Client& client, const Logger& logger,
                                        const std::string& company_id, const std::string& company_name,
                                        const std::vector<std::string>& guids, DeletedKind kind);

// Where the baseline came from when the local known set was missing.
struct RecoveredBaseline {
  GUIDSet guids;
  std::string source;  // "seeded_from_scan" or "server"
  size_t listed = 0;   // how many GUIDs the source listed, repeats included
};

struct DeleteSweep {
  DeletedKind kind = DeletedKind::kLedgers;
  KnownGUIDStore* known = nullptr;
  // The baseline to use when no local known set exists.
  std::function<Result<RecoveredBaseline>()> recover_baseline;
  // Asked only before a mass deletion: whether Tally itself, asked another way, agrees that the
  // records are gone. None means nothing can confirm one.
  std::function<Result<bool>()> witness;
};

// Whether a sweep would report so large a share of the known set that a second witness must agree:
// more than 50 records and more than a tenth. Tally's errors look like empty books; a real mass
// deletion (a year's vouchers removed) is rare, and waiting for proof loses nothing.
bool IsMassDeletion(size_t deleted, size_t known);

// Compares the known set with `current`, reports the difference, then saves `current` as the known
// set; answers the number of deletions reported.
[[nodiscard]] Result<int64_t> RunDeleteSweep(api::Client& client, const Logger& logger,
                                             const std::string& company_id, const std::string& company_name,
                                             const GUIDSet& current, const DeleteSweep& sweep);

// The sweep of a run of changes: of a known set of `known_size` GUIDs, `deleted` (each known) are
// reported gone, and then the set loses them and gains `added` without ever being read whole.
[[nodiscard]] Result<int64_t> RunDeleteSweepOfChanges(api::Client& client, const Logger& logger,
                                                      const std::string& company_id,
                                                      const std::string& company_name, size_t known_size,
                                                      const GUIDNames& added, const GUIDNames& deleted,
                                                      const DeleteSweep& sweep);

}  // namespace brenvault::sync
