// The first sync of a company: its whole history through one bulk import batch, then the change
// state seeded from exactly what was uploaded.
#include "api/endpoints.h"
#include "sync/change_detection.h"
#include "sync/sync_service.h"

namespace brenvault::sync {
namespace {

template <typename Record>
int64_t MaxAlterId(const std::vector<Record>& records) {
  int64_t highest = 0;
  for (const Record& record : records) highest = std::max(highest, record.alter_id);
  return highest;
}

}  // namespace

Result<int64_t> Service::SyncInitialBulk(const std::string& company_id, const std::string& company_name) {
  int64_t items = 0;
  std::vector<api::BulkImportManifestItem> manifest;
  const auto step = [&](const char* heading) { logger_.Info(heading, {{"company", company_name}}); };
  const auto upload = [&](const std::string& type, const ExportStep& export_step, const char* failure,
                          const char* logged) -> Status {
    auto uploaded = BulkExportUpload(api_, logger_, company_id, type, export_step);
    if (!uploaded) return uploaded.error().Wrap(failure);
    manifest.push_back({type, uploaded->object_path});
    logger_.Info(logged, {{"company", company_name}, {"rows", uploaded->rows}});
    return Ok();
  };

  step("[BULK] Step 1: Syncing groups via API");
  auto groups = tally_.GetGroups(company_name);
  if (!groups) return groups.error().Wrap("failed to fetch groups");
  items += static_cast<int64_t>(groups->size());
  if (!groups->empty()) {
    if (Status sent = api::SyncDataSignedWithCompany(api_, "/sync/groups", company_id, *groups); !sent) {
      return sent.error().Wrap("failed to sync groups");
    }
  }

  step("[BULK] Step 2: Bulk syncing ledgers");
  auto ledgers = tally_.GetLedgers(company_name);
  if (!ledgers) return ledgers.error().Wrap("failed to fetch ledgers");
  items += static_cast<int64_t>(ledgers->size());
  std::vector<std::string> ledger_guids;
  int64_t max_ledger_alter_id = 0;
  if (!ledgers->empty()) {
    if (Status sent = upload(
            "ledgers", [&](const std::string& url) { return exporter_->ExportLedgers(*ledgers, url); },
            "bulk ledger import failed", "[BULK] Uploaded ledgers CSV");
        !sent) {
      return sent.error();
    }
    ledger_guids = LedgerGUIDsFromLedgers(*ledgers);
    max_ledger_alter_id = MaxAlterId(*ledgers);
  }

  step("[BULK] Step 3: Bulk syncing stock");
  auto stock = tally_.GetStockItems(company_name);
  if (!stock) return stock.error().Wrap("failed to fetch stock items");
  items += static_cast<int64_t>(stock->size());
  if (!stock->empty()) {
    if (Status sent = upload(
            "stock", [&](const std::string& url) { return exporter_->ExportStock(*stock, url); },
            "bulk stock import failed", "[BULK] Uploaded stock CSV");
        !sent) {
      return sent.error();
    }
  }

  step("[BULK] Step 4: Bulk syncing vouchers (all historical data, chunked)");
  const WindowFetch fetch = [this](const std::string& company, const std::string& from,
                                   const std::string& to) { return tally_.GetVouchers(company, from, to); };
  auto vouchers = FetchInitialVouchersChunked(company_name, "20000101", LocalCompactDate(options_.clock()),
                                              fetch, logger_);
  if (!vouchers) return vouchers.error().Wrap("failed to fetch vouchers");
  items += static_cast<int64_t>(vouchers->size());
  if (!vouchers->empty()) {
    if (Status sent = upload(
            "vouchers", [&](const std::string& url) { return exporter_->ExportVouchers(*vouchers, url); },
            "bulk voucher import failed", "[BULK] Uploaded vouchers CSV");
        !sent) {
      return sent.error();
    }
  }

  step("[BULK] Step 5: Bulk syncing outstanding");
  auto bills = tally_.GetOutstanding(company_name);
  if (!bills) return bills.error().Wrap("failed to fetch outstanding");
  items += static_cast<int64_t>(bills->size());
  if (!bills->empty()) {
    if (Status sent = upload(
            "outstanding", [&](const std::string& url) { return exporter_->ExportOutstanding(*bills, url); },
            "bulk outstanding import failed", "[BULK] Uploaded outstanding CSV");
        !sent) {
      return sent.error();
    }
  }

  logger_.Info("[BULK] Step 6: Submitting initial bulk batch",
               {{"company", company_name}, {"files", manifest.size()}});
  auto batch = api::TriggerBulkImportBatch(api_, company_id, manifest);
  if (!batch) return batch.error().Wrap("failed to trigger initial bulk batch");
  if (Status done = PollBulkBatchStatus(api_, logger_, options_.poll, company_id, batch->batch_id); !done) {
    return done.error().Wrap("initial bulk batch failed");
  }

  // Checksums of exactly what was uploaded, so the next run sends only what changed since.
  const std::pair<const char*, std::string> checksums[] = {{"groups", CalculateChecksum(*groups)},
                                                           {"ledgers", CalculateChecksum(*ledgers)},
                                                           {"stock", CalculateChecksum(*stock)},
                                                           {"vouchers", CalculateChecksum(*vouchers)},
                                                           {"outstanding", CalculateChecksum(*bills)}};
  for (const auto& [category, checksum] : checksums) {
    checksums_.SetChecksum(company_id, category, checksum);
    logger_.Debug("[CHECKSUM] Updated after initial bulk sync", {{"category", category}});
  }

  auto pnl = SyncProfitAndLossReport(company_id, company_name);
  if (!pnl) {
    logger_.Warn("[PNL] Profit and Loss report sync failed after initial bulk; continuing",
                 {{"company", company_name}, {"error", pnl.error()}});
  } else if (pnl->changed) {
    items += pnl->items;
  }
  const std::string finished_at = Now();

  if (Status seeded = voucher_ids_.SetKnownGUIDs(company_id, VoucherGUIDsFromVouchers(*vouchers)); !seeded) {
    return seeded.error().Wrap("failed to seed voucher ID store");
  }
  if (!ledger_guids.empty()) {
    if (Status seeded = ledger_ids_.SetKnownGUIDs(company_id, ledger_guids); !seeded) {
      return seeded.error().Wrap("failed to seed ledger ID store");
    }
  }
  if (const int64_t highest = MaxAlterId(*vouchers); highest > 0) {
    store_.SetCompanyLastVoucherAlterID(company_id, highest);
    logger_.Info("[ALTERID] Initial voucher watermark captured",
                 {{"company", company_name}, {"maxAlterID", highest}});
  } else if (!vouchers->empty()) {
    logger_.Warn("[ALTERID] Initial voucher watermark not captured; vouchers did not expose ALTERID",
                 {{"company", company_name}, {"voucherCount", vouchers->size()}});
  }
  if (max_ledger_alter_id > 0) store_.SetCompanyLastLedgerAlterID(company_id, max_ledger_alter_id);
  store_.SetInitialSyncComplete(company_id);
  store_.SetCompanyLastSyncAt(company_id, finished_at);
  logger_.Info("[BULK] Initial bulk sync completed", {{"company", company_name}, {"totalItems", items}});
  return items;
}

}  // namespace brenvault::sync
