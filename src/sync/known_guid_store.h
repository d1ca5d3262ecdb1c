// "ledger_ids.json" and "voucher_ids.json": per company, the GUIDs known at the last sweep, so a GUID
// that disappears from Tally can be reported as deleted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/guid_set.h"
#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "sync/known_guid_file.h"

namespace brenvault::sync {

// What differs between the ledger and the voucher store.
struct KnownGUIDStoreNames {
  const char* file;
  const char* list_key;
  const char* component;
  const char* read_failed;
  const char* parse_failed;
  const char* folder_failed;
  const char* write_failed;
};

extern const KnownGUIDStoreNames kLedgerIDStoreNames;
extern const KnownGUIDStoreNames kVoucherIDStoreNames;

class KnownGUIDStore {
 public:
  KnownGUIDStore(const KnownGUIDStoreNames& names, std::string data_dir, const Logger& logger,
                 Clock clock = SystemClock());

  // The company's GUIDs, or null when the company has no baseline yet (an empty set is a baseline).
  [[nodiscard]] std::shared_ptr<const GUIDSet> GetKnownGUIDs(const std::string& company_id) const;
  // What the company's set holds of `asked`, and its size; has_baseline false when it has none. The
  // file is looked through a line at a time, not read whole.
  [[nodiscard]] KnownGUIDLook Look(const std::string& company_id, const GUIDNames& asked) const;
  // The company's set less `remove` and with `add`, saved; the file is rewritten a line at a time.
  [[nodiscard]] Status Change(const std::string& company_id, const GUIDNames& add, const GUIDNames& remove);
  // Replaces the company's set and saves; the memory keeps it even when saving fails.
  [[nodiscard]] Status SetKnownGUIDs(const std::string& company_id, const GUIDSet& guids);
  // The same, the set moved in rather than copied.
  [[nodiscard]] Status SetKnownGUIDs(const std::string& company_id, GUIDSet&& guids);

 private:
  struct CompanyState {
    std::shared_ptr<const GUIDSet> guids;
    std::string updated_at;
  };
  // The file is read when a set is first asked for: a run that has no use for a million GUIDs (nothing
  // changed in Tally) never pays for reading them.
  void LoadOnceLocked() const;
  [[nodiscard]] Status Set(const std::string& company_id, const GUIDSet& guids,
                           const std::function<std::shared_ptr<const GUIDSet>()>& keep);
  [[nodiscard]] Status SaveLocked();
  // Keeps `guids` as the company's set and saves; the memory keeps it only when saving fails.
  [[nodiscard]] Status KeepLocked(const std::string& company_id, std::shared_ptr<const GUIDSet> guids);
  // Once saved, the sets need not stay in memory between runs: the file holds them.
  void ReleaseLocked() const;
  [[nodiscard]] KnownGUIDFile File() const;
  [[nodiscard]] Status WriteTo(platform::ReplacingFile& file) const;

  const KnownGUIDStoreNames& names_;
  mutable std::mutex mutex_;
  std::string data_dir_;
  std::string path_;
  mutable bool loaded_ = false;
  mutable std::map<std::string, CompanyState> companies_;
  // What is in memory differs from the file (a save failed): the next set writes whatever it holds.
  bool unsaved_ = false;
  Logger logger_;
  Clock clock_;
};

using LedgerIDStore = KnownGUIDStore;
using VoucherIDStore = KnownGUIDStore;

}  // namespace brenvault::sync
