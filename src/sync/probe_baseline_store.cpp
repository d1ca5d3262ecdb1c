/*
 * Keeps a map of probe baselines by company in memory and mirrors it in one JSON file. The
 * constructor and Reload replace the map with what the file holds, while Set and Forget change the
 * map and then rewrite the whole file. Reads share mutex_; loading and changing take it
 * exclusively, and the two methods ending in Locked rely on their caller to hold it. A failed
 * write is only logged, so the map can be ahead of the file until a later write succeeds.
 */
#include "sync/probe_baseline_store.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "platform/files.h"

namespace brenvault::sync {
namespace {

// A few numbers per company.
constexpr uint64_t kMaxProbeFileBytes = uint64_t{16} << 20;

// Gives one error for a key that is absent, not an integer, or negative. A value written as 5.0 is
// parsed as a floating-point number and is refused too.
Result<int64_t> NonNegative(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number_integer() || found->get<int64_t>() < 0) {
    return Error(std::string("\"") + key + "\" is not a whole number of at least 0");
  }
  return found->get<int64_t>();
}

Result<ProbeBaseline> ParseRecord(const nlohmann::json& record) {
  if (!record.is_object()) return Error("not an object");
  ProbeBaseline baseline;
  // Pairs each JSON key with the field it fills, so one loop applies the same check to all of
  // them. The keys must match those written by SaveLocked.
  const std::pair<const char*, int64_t ProbeBaseline::*> numbers[] = {
      {"altVchId", &ProbeBaseline::alt_vch_id},
      {"altMstId", &ProbeBaseline::alt_mst_id},
      {"voucherWatermark", &ProbeBaseline::voucher_watermark},
      {"ledgerWatermark", &ProbeBaseline::ledger_watermark}};
  for (const auto& [key, field] : numbers) {
    auto value = NonNegative(record, key);
    if (!value) return value.error();
    baseline.*field = *value;
  }
  const auto scanned = record.find("lastFullScanAt");
  if (scanned == record.end() || !scanned->is_string()) return Error("\"lastFullScanAt\" is not text");
  baseline.last_full_scan_at = scanned->get<std::string>();
  // A record without "voucherScanFloor" is still valid: its floor is then the voucher watermark.
  baseline.voucher_scan_floor = baseline.voucher_watermark;
  if (record.contains("voucherScanFloor")) {
    auto floor = NonNegative(record, "voucherScanFloor");
    if (!floor) return floor.error();
    // The floor may not lie above the watermark, or the next filtered scan would skip vouchers.
    // With a watermark of 900, a stored floor of 950 becomes 900 and one of 700 stays.
    baseline.voucher_scan_floor = std::min(*floor, baseline.voucher_watermark);
  }
  return baseline;
}

}  // namespace

ProbeBaselineStore::ProbeBaselineStore(std::string data_dir, const Logger& logger)
    : path_(std::move(data_dir) + "/tally_probe.json"),
      logger_(logger.With({{"component", "ProbeBaseline"}})) {
  std::unique_lock lock(mutex_);
  LoadLocked();
}

void ProbeBaselineStore::LoadLocked() {
  // Cleared before reading, so a file that is absent or unreadable leaves no baselines rather than
  // old ones.
  data_.clear();
  auto content = platform::ReadStateFile(path_, kMaxProbeFileBytes);
  if (!content) {
    // A file that does not exist yet is ordinary, so it is not worth a warning.
    if (!content.error().Is(ErrorCode::kNotFound))
      logger_.Warn("Failed to read Tally probe file", {{"error", content.error()}});
    return;
  }
  const nlohmann::json document = ParseJsonBounded(*content);
  if (!document.is_object()) {
    // Without a baseline every company is read whole, which is always correct.
    logger_.Warn("Failed to parse Tally probe file", {{"error", "the file holds no JSON object"}});
    return;
  }
  for (const auto& [company, record] : document.items()) {
    auto parsed = ParseRecord(record);
    if (!parsed) {
      logger_.Warn("Ignoring a company's Tally probe baseline",
                   {{"companyID", company}, {"error", parsed.error()}});
      // One bad record costs only its own company the baseline.
      continue;
    }
    data_[company] = std::move(*parsed);
  }
}

void ProbeBaselineStore::SaveLocked() {
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  json.BeginObject();
  for (const auto& [company, baseline] : data_) {
    json.Key(company).BeginObject();
    json.Member("altVchId", baseline.alt_vch_id);
    json.Member("altMstId", baseline.alt_mst_id);
    json.Member("voucherWatermark", baseline.voucher_watermark);
    json.Member("ledgerWatermark", baseline.ledger_watermark);
    json.Member("lastFullScanAt", baseline.last_full_scan_at);
    json.Member("voucherScanFloor", baseline.voucher_scan_floor);
    json.EndObject();
  }
  json.EndObject();
  // Replaced in one step, so a write that breaks off does not leave half a document in place of
  // the old file.
  if (Status written = platform::ReplaceFileAtomically(path_, json.text(), platform::FileAccess::kShared);
      !written) {
    logger_.Error("Failed to write Tally probe file", {{"error", written.error()}});
  }
}

void ProbeBaselineStore::Reload() {
  std::unique_lock lock(mutex_);
  LoadLocked();
}

// Returns a copy, which stays valid when another thread changes the map after the lock is
// released.
std::optional<ProbeBaseline> ProbeBaselineStore::Get(const std::string& company_id) const {
  std::shared_lock lock(mutex_);
  const auto found = data_.find(company_id);
  if (found == data_.end()) return std::nullopt;
  return found->second;
}

void ProbeBaselineStore::Set(const std::string& company_id, const ProbeBaseline& baseline) {
  std::unique_lock lock(mutex_);
  data_[company_id] = baseline;
  SaveLocked();
}

void ProbeBaselineStore::Forget(const std::string& company_id) {
  std::unique_lock lock(mutex_);
  // When the company had no baseline the file is left untouched.
  if (data_.erase(company_id) == 0) return;
  SaveLocked();
}

}  // namespace brenvault::sync
