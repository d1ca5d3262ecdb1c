#include "sync/change_detection.h"

#include <algorithm>
#include <set>

#include "core/hash.h"

namespace brenvault::sync {
namespace {

template <typename Record>
GuidSet GuidsOf(const std::vector<Record>& records) {
  GuidSet::Builder guids;
  for (const Record& record : records) guids.Add(record.tally_guid);
  return std::move(guids).Build();
}

}  // namespace

std::string ChecksumOfJson(const Result<std::string>& json) { return json ? Md5Hex(*json) : ""; }

std::string CalculateChecksum(const tally::ProfitAndLossReport& report) {
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  tally::WriteJson(json, report);
  return ChecksumOfJson(std::move(json).Finish());
}

GuidSet LedgerGUIDsFromProbeRows(const std::vector<tally::LedgerAlterIDProbe>& rows) { return GuidsOf(rows); }
GuidSet LedgerGUIDsFromLedgers(const std::vector<tally::Ledger>& ledgers) { return GuidsOf(ledgers); }
GuidSet VoucherGUIDsFromVouchers(const std::vector<tally::Voucher>& vouchers) { return GuidsOf(vouchers); }

}  // namespace brenvault::sync
