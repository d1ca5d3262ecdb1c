// Voucher sync: changed vouchers by alteration ID, fetched one voucher date at a time and sent in one
// request; deleted vouchers reported; the date-window path when the scan cannot be used.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/endpoints.h"
#include "sync/change_detection.h"
#include "sync/sync_service.h"
#include "tally/decoders.h"

namespace brenvault::sync {
namespace {

constexpr char kScanStart[] = "20000101";

int64_t MaxAlterId(const std::vector<tally::VoucherAlterIDProbe>& rows) {
  int64_t highest = 0;
  for (const auto& row : rows) highest = std::max(highest, row.alter_id);
  return highest;
}

RawJson JsonList(const std::vector<std::string>& values) { return RawJson{nlohmann::json(values).dump()}; }

}  // namespace

Result<CategoryResult> Service::SyncVoucherCategory(const std::string& company_id,
                                                    const std::string& company_name) {
  const std::string to = LocalCompactDate(options_.clock());
  const int64_t watermark = store_.GetCompanyLastVoucherAlterID(company_id);
  auto scan = tally_.GetVoucherAlterIDScan(company_name, kScanStart, to);
  if (!scan) {
    logger_.Warn("[ALTERID] Voucher scan failed; falling back to legacy date-window sync",
                 {{"company", company_name},
                  {"previousAlterID", watermark},
                  {"from", kScanStart},
                  {"to", to},
                  {"error", scan.error()}});
    return SyncLegacyVoucherCategory(company_id, company_name);
  }
  if (!scan->available) {
    logger_.Warn("[ALTERID] Voucher scan disabled; falling back to legacy date-window sync",
                 {{"company", company_name},
                  {"previousAlterID", watermark},
                  {"from", kScanStart},
                  {"to", to},
                  {"scanCount", scan->rows.size()}});
    return SyncLegacyVoucherCategory(company_id, company_name);
  }
  const size_t scan_count = scan->rows.size();
  // Filtered in place: a company can have millions of rows and only transactions matter from here.
  std::erase_if(scan->rows, [](const tally::VoucherAlterIDProbe& row) {
    return row.is_cancelled || tally::IsNonAccountingVoucherType(row.voucher_type);
  });
  const std::vector<tally::VoucherAlterIDProbe>& transactions = scan->rows;
  std::vector<tally::VoucherAlterIDProbe> changed;
  for (const auto& row : transactions) {
    if (row.alter_id > watermark) changed.push_back(row);
  }
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.alter_id < b.alter_id; });
  logger_.Info("[ALTERID] Voucher scan completed",
               {{"company", company_name},
                {"previousAlterID", watermark},
                {"from", kScanStart},
                {"to", to},
                {"scanCount", scan_count},
                {"transactionScanCount", transactions.size()},
                {"excludedNonTransactionCount", scan_count - transactions.size()},
                {"maxScannedAlterID", MaxAlterId(transactions)},
                {"changedCount", changed.size()},
                {"maxChangedAlterID", MaxAlterId(changed)}});
  if (changed.empty()) {
    auto deleted = RunVoucherDeleteSweep(company_id, company_name, scan->rows);
    if (!deleted) return deleted.error();
    return CategoryResult{*deleted > 0, *deleted};
  }

  // The full records, fetched one voucher date at a time.
  std::set<std::string> wanted;
  std::set<std::string> dates;
  for (const auto& row : changed) {
    if (row.tally_guid.empty()) continue;
    if (row.date.empty()) return Error("changed voucher " + row.tally_guid + " is missing voucher date");
    wanted.insert(row.tally_guid);
    dates.insert(row.date);
  }
  std::map<std::string, tally::Voucher> by_guid;
  size_t fetched_count = 0;
  for (const std::string& date : dates) {
    auto vouchers = tally_.GetVouchers(company_name, date, date);
    if (!vouchers) return vouchers.error().Wrap("failed to fetch changed vouchers for " + date);
    fetched_count += vouchers->size();
    for (tally::Voucher& voucher : *vouchers) {
      if (wanted.contains(voucher.tally_guid)) by_guid[voucher.tally_guid] = std::move(voucher);
    }
  }
  auto [matched, missing] = MatchChangedPayloads(changed, by_guid);
  logger_.Info("[ALTERID] Changed voucher payload fetch completed", {{"company", company_name},
                                                                     {"dateBucketCount", dates.size()},
                                                                     {"changedCount", changed.size()},
                                                                     {"fullFetchedCount", fetched_count},
                                                                     {"matchedCount", matched.size()},
                                                                     {"missingCount", missing.size()}});
  if (!missing.empty()) {
    logger_.Warn("[ALTERID] Changed voucher payload fetch incomplete; watermark held",
                 {{"company", company_name},
                  {"previousAlterID", watermark},
                  {"changedCount", changed.size()},
                  {"matchedCount", matched.size()},
                  {"missingCount", missing.size()},
                  {"missingGUIDs", JsonList(missing)}});
    return Error("failed to fetch full payload for " + std::to_string(missing.size()) +
                 " changed voucher(s)");
  }
  logger_.Info("[SYNC] Syncing",
               {{"category", "vouchers"}, {"items", matched.size()}, {"source", "alterid"}});
  if (Status sent = api::SyncDataSignedWithCompany(api_, "/sync/vouchers", company_id, matched); !sent) {
    logger_.Error("[SYNC] Failed to upload", {{"category", "vouchers"}, {"error", sent.error()}});
    logger_.Warn(
        "[ALTERID] Keeping voucher ALTERID watermark due to upload failure",
        {{"company", company_name}, {"previousAlterID", watermark}, {"nextAlterID", MaxAlterId(changed)}});
    return sent.error();
  }
  store_.SetCompanyLastVoucherAlterID(company_id, MaxAlterId(changed));
  logger_.Info("[ALTERID] Voucher watermark advanced", {{"company", company_name},
                                                        {"previousAlterID", watermark},
                                                        {"nextAlterID", MaxAlterId(changed)},
                                                        {"uploadedCount", matched.size()}});
  auto deleted = RunVoucherDeleteSweep(company_id, company_name, scan->rows);
  if (!deleted) return deleted.error();  // the vouchers stay delivered and the watermark advanced
  const auto sent = static_cast<int64_t>(matched.size());
  return CategoryResult{true, sent + *deleted};
}

Result<int64_t> Service::RunVoucherDeleteSweep(const std::string& company_id, const std::string& company_name,
                                               const std::vector<tally::VoucherAlterIDProbe>& rows) {
  std::vector<std::string> guids;
  guids.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row.is_cancelled && !tally::IsNonAccountingVoucherType(row.voucher_type))
      guids.push_back(row.tally_guid);
  }
  const std::vector<std::string> current = UniqueSortedStrings(std::move(guids));
  std::vector<std::string> baseline;
  std::string source = "local";
  size_t server_count = 0;
  if (auto known = voucher_ids_.GetKnownGUIDs(company_id)) {
    baseline = std::move(*known);
  } else {
    auto server = api::GetVoucherBaseline(api_, company_id);
    if (!server) {
      logger_.Error("[VOUCHER_DELETE] Failed to recover missing local baseline from server",
                    {{"company", company_name}, {"tallyCount", current.size()}, {"error", server.error()}});
      return server.error().Wrap("failed to recover voucher delete baseline");
    }
    logger_.Warn(
        "[VOUCHER_DELETE] Local baseline missing; recovered server voucher baseline",
        {{"company", company_name}, {"serverCount", server->size()}, {"tallyCount", current.size()}});
    baseline = std::move(*server);
    source = "server";
    server_count = baseline.size();
  }
  const std::vector<std::string> deleted = DiffDeletedGUIDs(baseline, current);
  if (!deleted.empty()) {
    logger_.Warn("[VOUCHER_DELETE] Hard-deleted vouchers detected",
                 {{"company", company_name},
                  {"baselineSource", source},
                  {"knownCount", baseline.size()},
                  {"currentCount", current.size()},
                  {"serverCount", server_count},
                  {"tallyCount", current.size()},
                  {"deletedCandidateCount", deleted.size()},
                  {"deletedCount", deleted.size()},
                  {"deletedGUIDs", JsonList(deleted)}});
    if (Status sent = UploadDeletedGUIDs(api_, logger_, company_id, company_name, deleted, true); !sent) {
      return sent.error();
    }
    if (Status saved = voucher_ids_.SetKnownGUIDs(company_id, current); !saved) return saved.error();
    logger_.Info(
        "[VOUCHER_DELETE] Hard-delete sweep uploaded and local state advanced",
        {{"company", company_name}, {"deletedCount", deleted.size()}, {"currentCount", current.size()}});
    return static_cast<int64_t>(deleted.size());
  }
  if (Status saved = voucher_ids_.SetKnownGUIDs(company_id, current); !saved) return saved.error();
  logger_.Info("[VOUCHER_DELETE] Sweep completed with no hard deletes", {{"company", company_name},
                                                                         {"baselineSource", source},
                                                                         {"knownCount", baseline.size()},
                                                                         {"currentCount", current.size()},
                                                                         {"serverCount", server_count},
                                                                         {"tallyCount", current.size()},
                                                                         {"deletedCandidateCount", 0}});
  return int64_t{0};
}

VoucherDateRange Service::ResolveVoucherDateRange(const std::string& company_id, SystemTime now) {
  const std::string last_checked = checksums_.GetLastChecked(company_id);
  const std::string last_sync_at = store_.GetCompanyLastSyncAt(company_id);
  const auto usable = [&](const std::string& text) {
    auto instant = ParseSyncTimestamp(text);
    return instant && *instant <= now;
  };
  std::string backend;
  if (!usable(last_checked) && !usable(last_sync_at) && companies_ != nullptr) {
    auto company = companies_->GetCompanyByID(company_id);
    if (!company) {
      logger_.Warn("[SYNC] Failed to fetch backend sync watermark",
                   {{"companyID", company_id}, {"error", company.error()}});
    } else if (company->last_sync_at) {
      backend = *company->last_sync_at;
    }
  }
  return ComputeVoucherDateRange(now, last_checked, last_sync_at, backend);
}

Result<CategoryResult> Service::SyncLegacyVoucherCategory(const std::string& company_id,
                                                          const std::string& company_name) {
  const VoucherDateRange range = ResolveVoucherDateRange(company_id, options_.clock());
  logger_.Info("[SYNC] Legacy voucher range resolved",
               {{"company", company_name}, {"source", range.source}, {"from", range.from}, {"to", range.to}});
  auto vouchers = tally_.GetVouchers(company_name, range.from, range.to);
  if (!vouchers) return vouchers.error().Wrap("failed to fetch vouchers");
  const std::string checksum = CalculateChecksum(*vouchers);
  logger_.Debug("[CHECKSUM]", {{"category", "vouchers"}, {"checksum", checksum}});
  if (checksum == checksums_.GetChecksum(company_id, "vouchers")) {
    logger_.Debug("[SYNC] Skipping - no changes detected", {{"category", "vouchers"}});
    return CategoryResult{};
  }
  if (!vouchers->empty()) {
    logger_.Info("[SYNC] Syncing",
                 {{"category", "vouchers"}, {"items", vouchers->size()}, {"source", "legacy_date_window"}});
    if (Status sent = api::SyncDataSignedWithCompany(api_, "/sync/vouchers", company_id, *vouchers); !sent) {
      logger_.Error("[SYNC] Failed to upload", {{"category", "vouchers"}, {"error", sent.error()}});
      logger_.Warn("[CHECKSUM] Keeping old checksum due to upload failure", {{"category", "vouchers"}});
      return sent.error();
    }
  }
  checksums_.SetChecksum(company_id, "vouchers", checksum);
  return CategoryResult{true, static_cast<int64_t>(vouchers->size())};
}

}  // namespace brenvault::sync
