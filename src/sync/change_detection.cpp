#include "sync/change_detection.h"

#include <algorithm>
#include <set>

#include "core/hash.h"

namespace brenvault::sync {
namespace {

template <typename Record>
std::vector<std::string> GuidsOf(const std::vector<Record>& records) {
  std::vector<std::string> guids;
  guids.reserve(records.size());
  for (const Record& record : records) guids.push_back(record.tally_guid);
  return UniqueSortedStrings(std::move(guids));
}

}  // namespace

std::string ChecksumOfJson(const Result<std::string>& json) { return json ? Md5Hex(*json) : ""; }

std::string CalculateChecksum(const tally::ProfitAndLossReport& report) {
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  tally::WriteJson(json, report);
  return ChecksumOfJson(std::move(json).Finish());
}

std::vector<std::string> UniqueSortedStrings(std::vector<std::string> values) {
  std::erase(values, std::string());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::string> LedgerGUIDsFromProbeRows(const std::vector<tally::LedgerAlterIDProbe>& rows) {
  return GuidsOf(rows);
}
std::vector<std::string> LedgerGUIDsFromLedgers(const std::vector<tally::Ledger>& ledgers) {
  return GuidsOf(ledgers);
}
std::vector<std::string> VoucherGUIDsFromProbeRows(const std::vector<tally::VoucherAlterIDProbe>& rows) {
  return GuidsOf(rows);
}
std::vector<std::string> VoucherGUIDsFromVouchers(const std::vector<tally::Voucher>& vouchers) {
  return GuidsOf(vouchers);
}

std::vector<std::string> DiffDeletedGUIDs(const std::vector<std::string>& known,
                                          const std::vector<std::string>& current) {
  // The current list comes sorted from the scan; a set of a million GUIDs would cost ~100 MB.
  std::vector<std::string> sorted_copy;
  const bool sorted = std::is_sorted(current.begin(), current.end());
  if (!sorted) {
    sorted_copy = current;
    std::sort(sorted_copy.begin(), sorted_copy.end());
  }
  const std::vector<std::string>& present = sorted ? current : sorted_copy;
  std::vector<std::string> deleted;
  for (const std::string& guid : known) {
    if (!guid.empty() && !std::binary_search(present.begin(), present.end(), guid)) deleted.push_back(guid);
  }
  return UniqueSortedStrings(std::move(deleted));
}

}  // namespace brenvault::sync
