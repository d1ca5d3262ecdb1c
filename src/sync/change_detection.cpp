/*
 * Reduces Tally records to forms that are cheap to compare: an MD5 over compact JSON, or a set of
 * GUIDs. The three public GUID functions share one template, which needs nothing from a record but
 * its tally_guid.
 */
#include "sync/change_detection.h"

#include <algorithm>
#include <set>

#include "core/hash.h"

namespace brenvault::sync {
namespace {

template <typename Record>
GUIDSet GUIDsOf(const std::vector<Record>& records) {
  GUIDSet::Builder guids;
  for (const Record& record : records) guids.Add(record.tally_guid);
  return std::move(guids).Build();
}

}  // namespace

std::string ChecksumOfJson(const Result<std::string>& json) { return json ? Md5Hex(*json) : ""; }

std::string CalculateChecksum(const tally::ProfitAndLossReport& report) {
  // Changing either style flag changes the hashed text, so an unchanged report would no longer
  // match its stored checksum.
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  tally::WriteJson(json, report);
  return ChecksumOfJson(std::move(json).Finish());
}

GUIDSet LedgerGUIDsFromProbeRows(const std::vector<tally::LedgerAlterIDProbe>& rows) { return GUIDsOf(rows); }
GUIDSet LedgerGUIDsFromLedgers(const std::vector<tally::Ledger>& ledgers) { return GUIDsOf(ledgers); }
GUIDSet VoucherGUIDsFromVouchers(const std::vector<tally::Voucher>& vouchers) { return GUIDsOf(vouchers); }

}  // namespace brenvault::sync
