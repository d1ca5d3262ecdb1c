// The normal forms change detection compares: record-list checksums and GUID sets.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/guid_set.h"
#include "core/hash.h"
#include "core/json_writer.h"
#include "tally/records.h"

namespace brenvault::sync {

// MD5 (32 lower-case hex digits) of the list's compact JSON in its wire form; "" when the list
// cannot be encoded (a non-finite amount).
template <typename Record>
std::string CalculateChecksum(const std::vector<Record>& records);
std::string CalculateChecksum(const tally::ProfitAndLossReport& report);
// The checksum of JSON text already in wire form.
std::string ChecksumOfJson(const Result<std::string>& json);

// CalculateChecksum of a list, computed as its records pass instead of over the list held whole.
template <typename Record>
class ListChecksum {
 public:
  void Add(const Record& record) {
    if (failed_) return;
    JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
    tally::WriteJson(json, record);
    auto text = std::move(json).Finish();
    if (!text) {
      failed_ = true;
      return;
    }
    digest_.Update(empty_ ? "[" : ",");
    digest_.Update(*text);
    empty_ = false;
  }
  [[nodiscard]] std::string Finish() && {
    if (failed_) return "";
    digest_.Update(empty_ ? "[]" : "]");
    return digest_.FinishHex();
  }

 private:
  Md5Stream digest_;
  bool empty_ = true;
  bool failed_ = false;
};

// The GUID sets the delete sweeps compare.
GUIDSet LedgerGUIDsFromProbeRows(const std::vector<tally::LedgerAlterIDProbe>& rows);
GUIDSet LedgerGUIDsFromLedgers(const std::vector<tally::Ledger>& ledgers);
GUIDSet VoucherGUIDsFromVouchers(const std::vector<tally::Voucher>& vouchers);

// The walk over changed scan rows that pairs each with its full record: rows in order, empty or
// repeated GUIDs skipped, found records in row order, missing GUIDs sorted.
template <typename Row, typename Record>
std::pair<std::vector<Record>, std::vector<std::string>> MatchChangedPayloads(
    const std::vector<Row>& changed, const std::map<std::string, Record>& by_guid) {
  std::vector<Record> matched;
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const Row& row : changed) {
    if (row.tally_guid.empty() || !seen.insert(row.tally_guid).second) continue;
    const auto found = by_guid.find(row.tally_guid);
    if (found != by_guid.end()) {
      matched.push_back(found->second);
    } else {
      missing.push_back(row.tally_guid);
    }
  }
  std::sort(missing.begin(), missing.end());
  return {std::move(matched), std::move(missing)};
}

template <typename Record>
std::string CalculateChecksum(const std::vector<Record>& records) {
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  json.BeginArray();
  for (const Record& record : records) tally::WriteJson(json, record);
  json.EndArray();
  return ChecksumOfJson(std::move(json).Finish());
}

}  // namespace brenvault::sync
