/*
 * Keeps the checksums of all companies in a map and mirrors it to one JSON file in the data
 * directory. The constructor and Reload fill the map from the file; each setter changes one
 * company and rewrites the whole file before it returns. A missing, unreadable or malformed file
 * leaves the map empty, and lookups then answer "". One shared mutex guards the map: getters share
 * it, loads and updates hold it alone, and the methods ending in Locked expect the caller to hold
 * it already.
 */
#include "sync/checksum_cache.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "platform/files.h"

namespace brenvault::sync {
namespace {

// A checksum per category and company: a few kilobytes even for hundreds of companies.
constexpr uint64_t kMaxChecksumFileBytes = uint64_t{64} << 20;

// The category words are not always the file's keys: "profit_and_loss" here is "profitAndLoss" in
// kMembers, so a new category needs an entry in both. The pointer leads into `record` and lives no
// longer than it does.
std::string* FieldFor(CompanyChecksums& record, const std::string& category) {
  if (category == "groups") return &record.groups;
  if (category == "ledgers") return &record.ledgers;
  if (category == "vouchers") return &record.vouchers;
  if (category == "stock") return &record.stock;
  if (category == "outstanding") return &record.outstanding;
  if (category == "profit_and_loss") return &record.profit_and_loss;
  return nullptr;
}

// Pairs a JSON key with the field it fills, so that Parse and SaveLocked walk the same table and
// cannot disagree about a key.
struct Member {
  const char* key;
  std::string CompanyChecksums::*field;
};
constexpr Member kMembers[] = {
    {"groups", &CompanyChecksums::groups},
    {"ledgers", &CompanyChecksums::ledgers},
    {"vouchers", &CompanyChecksums::vouchers},
    {"stock", &CompanyChecksums::stock},
    {"outstanding", &CompanyChecksums::outstanding},
    {"profitAndLoss", &CompanyChecksums::profit_and_loss},
    {"lastUpdated", &CompanyChecksums::last_updated},
    {"lastChecked", &CompanyChecksums::last_checked},
};

// All or nothing: one field of the wrong type rejects the whole file, not just the company it
// belongs to.
Result<std::map<std::string, CompanyChecksums>> Parse(const std::string& text) {
  const nlohmann::json document = ParseJsonBounded(text);
  if (document.is_discarded()) return Error("invalid JSON");
  std::map<std::string, CompanyChecksums> data;
  // A file that holds only `null` counts as empty, not as an error.
  if (document.is_null()) return data;
  if (!document.is_object()) return Error("the file holds no JSON object");
  for (const auto& [company, value] : document.items()) {
    CompanyChecksums record;
    if (!value.is_null() && !value.is_object()) return Error("company " + company + " is not an object");
    for (const Member& member : kMembers) {
      // A null company, or a key that is absent or null, leaves the field at "" and is not an
      // error.
      if (!value.is_object() || !value.contains(member.key) || value[member.key].is_null()) continue;
      if (!value[member.key].is_string()) return Error(std::string("\"") + member.key + "\" is not text");
      record.*member.field = value[member.key].get<std::string>();
    }
    data[company] = std::move(record);
  }
  return data;
}

}  // namespace

// An empty `clock` is replaced by the system clock, so the setters can call clock_ without
// checking it.
ChecksumCache::ChecksumCache(std::string data_dir, const Logger& logger, Clock clock)
    : path_(std::move(data_dir) + "/checksums.json"),
      logger_(logger.With({{"component", "ChecksumCache"}})),
      clock_(clock ? std::move(clock) : SystemClock()) {
  std::unique_lock lock(mutex_);
  LoadLocked();
}

void ChecksumCache::LoadLocked() {
  // Cleared before the read, so a Reload that fails leaves no checksums from the earlier load
  // behind.
  data_.clear();
  auto content = platform::ReadStateFile(path_, kMaxChecksumFileBytes);
  if (!content) {
    // A missing file is normal before the first save, so it is not logged.
    if (!content.error().Is(ErrorCode::kNotFound))
      logger_.Warn("Failed to read checksums file", {{"error", content.error()}});
    return;
  }
  auto parsed = Parse(*content);
  if (!parsed) {
    logger_.Warn("Failed to parse checksums file", {{"error", parsed.error()}});
    return;
  }
  data_ = std::move(*parsed);
}

void ChecksumCache::SaveLocked() {
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  json.BeginObject();
  for (const auto& [company, record] : data_) {
    json.Key(company).BeginObject();
    for (const Member& member : kMembers) json.Member(member.key, record.*member.field);
    json.EndObject();
  }
  json.EndObject();
  // Through a temporary file: a crash mid-write must not leave half a file that reads as "no
  // checksums" and resends everything, or worse, as garbage.
  if (Status written = platform::ReplaceFileAtomically(path_, json.text(), platform::FileAccess::kShared);
      !written) {
    // The failure is logged but not returned. The map keeps the new value, so the next save that
    // succeeds also writes it, unless a Reload has replaced the map first.
    logger_.Error("Failed to write checksums file", {{"error", written.error()}});
  }
}

void ChecksumCache::Reload() {
  std::unique_lock lock(mutex_);
  LoadLocked();
  logger_.Debug("Checksum cache reloaded");
}

std::string ChecksumCache::GetChecksum(const std::string& company_id, const std::string& category) const {
  std::shared_lock lock(mutex_);
  const auto found = data_.find(company_id);
  if (found == data_.end()) return "";
  // FieldFor takes a mutable record, so this const method looks the field up in a copy.
  CompanyChecksums copy = found->second;
  const std::string* field = FieldFor(copy, category);
  return field != nullptr ? *field : "";
}

void ChecksumCache::SetChecksum(const std::string& company_id, const std::string& category,
                                const std::string& checksum) {
  std::unique_lock lock(mutex_);
  // The first use of a company creates its record here, with every checksum "".
  CompanyChecksums& record = data_[company_id];
  record.last_updated = FormatUtcSeconds(clock_());
  if (std::string* field = FieldFor(record, category)) *field = checksum;
  SaveLocked();
}

std::string ChecksumCache::GetLastChecked(const std::string& company_id) const {
  std::shared_lock lock(mutex_);
  const auto found = data_.find(company_id);
  return found == data_.end() ? "" : found->second.last_checked;
}

void ChecksumCache::UpdateLastChecked(const std::string& company_id) {
  std::unique_lock lock(mutex_);
  // Leaves last_updated alone, so the two instants can tell a check from a stored checksum.
  data_[company_id].last_checked = FormatUtcSeconds(clock_());
  SaveLocked();
}

}  // namespace brenvault::sync
