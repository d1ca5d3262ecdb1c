/*
 * Sends a snapshot only if its checksum differs from the recorded one, calling the caller's hooks
 * along the way. The new checksum is stored after a successful send.
 */
#include "sync/snapshot_step.h"

namespace brenvault::sync {
namespace {

void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

Result<CategoryResult> RunSnapshotStep(ChecksumCache& checksums, const std::string& company_id,
                                       const SnapshotStep& step) {
  if (step.checksum == checksums.GetChecksum(company_id, step.category)) {
    Call(step.on_unchanged);
    return CategoryResult{};
  }
  Call(step.on_sending);
  if (step.items > 0) {
    if (Status sent = step.send(); !sent) {
      // The old checksum stays, so the next run sends the snapshot again.
      if (step.on_send_failed) step.on_send_failed(sent.error());
      return sent.error();
    }
  }
  // Also reached by an empty snapshot, so a second empty one counts as unchanged.
  checksums.SetChecksum(company_id, step.category, step.checksum);
  Call(step.on_recorded);
  return CategoryResult{true, step.items};
}

}  // namespace brenvault::sync
