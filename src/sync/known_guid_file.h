// A known-GUID file ("voucher_ids.json", "ledger_ids.json") in the form this connector writes it, read
// and rewritten a line at a time: one company's set is looked into or changed by a few GUIDs without a
// million of them in memory. A file in any other form (edited by hand, escapes, another layout) is left
// to the store's whole read, which takes any JSON of the right shape.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/result.h"

namespace brenvault::sync {

using GUIDNames = std::set<std::string, std::less<>>;

// What one company's set holds of some GUIDs.
struct KnownGUIDLook {
  bool has_baseline = false;  // the company is in the file
  size_t size = 0;            // how many GUIDs its set holds
  GUIDNames present;          // of those asked about, the ones it holds
};

struct KnownGUIDFile {
  std::string path;
  uint64_t max_bytes = 0;
  std::string list_key;  // "knownVoucherGuids", "knownLedgerGuids"

  // Nothing when the file is not in the written form (a missing file is a company without baseline).
  [[nodiscard]] Result<std::optional<KnownGUIDLook>> Look(const std::string& company,
                                                          const GUIDNames& asked) const;
  // The company's set less `remove` and with `add`, its time `updated_at`, the rest of the file as it
  // was, replaced atomically. False (nothing written) when the file is not in the written form or does
  // not hold the company.
  [[nodiscard]] Result<bool> Change(const std::string& company, const GUIDNames& add, const GUIDNames& remove,
                                    const std::string& updated_at) const;
};

}  // namespace brenvault::sync
