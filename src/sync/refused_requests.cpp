/*
 * Keeps a map of refusals in memory, backed by one JSON file. The constructor loads the file once;
 * after that, lookups are answered from the map alone, and each new refusal rewrites the whole
 * file from it. One mutex guards the map on all these paths. Age is judged at lookup, so an
 * expired entry stays in the map and the file until its key is remembered again.
 */
#include "sync/refused_requests.h"

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "platform/files.h"
#include "sync/date_windows.h"

namespace brenvault::sync {
namespace {

constexpr uint64_t kMaxRefusalFileBytes = uint64_t{1} << 20;

std::string KeyOf(const std::string& tally, std::string_view kind) { return tally + " " + std::string(kind); }

}  // namespace

RefusedRequests::RefusedRequests(std::string data_dir, const Logger& logger)
    : path_(std::move(data_dir) + "/tally_refusals.json"),
      logger_(logger.With({{"component", "RefusedRequests"}})) {
  Load();
}

void RefusedRequests::Load() {
  std::lock_guard lock(mutex_);
  auto content = platform::ReadStateFile(path_, kMaxRefusalFileBytes);
  if (!content) {
    // A missing file is normal before the first refusal, so it passes silently; either way the map
    // stays empty.
    if (!content.error().Is(ErrorCode::kNotFound))
      logger_.Warn("Failed to read Tally refusals file", {{"error", content.error()}});
    return;
  }
  const nlohmann::json document = ParseJsonBounded(*content);
  // An unreadable file only means each request is tried once more.
  if (!document.is_object()) return;
  for (const auto& [key, record] : document.items()) {
    if (!record.is_object()) continue;
    const auto since = record.find("since");
    const auto reason = record.find("reason");
    // A malformed record is skipped alone. The date's text is not checked here: Refusal treats one
    // it cannot parse as no refusal.
    if (since == record.end() || !since->is_string() || reason == record.end() || !reason->is_string())
      continue;
    entries_[key] = Entry{since->get<std::string>(), reason->get<std::string>()};
  }
}

// The caller must hold mutex_, which is not recursive, so locking it here again would be an error.
void RefusedRequests::SaveLocked() const {
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  json.BeginObject();
  for (const auto& [key, entry] : entries_) {
    json.Key(key).BeginObject().Member("since", entry.since).Member("reason", entry.reason).EndObject();
  }
  json.EndObject();
  // After a failed write the refusal still holds in this process, but a restart loads whatever the
  // file held before.
  if (Status written = platform::ReplaceFileAtomically(path_, json.text(), platform::FileAccess::kShared);
      !written) {
    logger_.Error("Failed to write Tally refusals file", {{"error", written.error()}});
  }
}

std::optional<std::string> RefusedRequests::Refusal(const std::string& tally, std::string_view kind,
                                                    SystemTime now) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(KeyOf(tally, kind));
  if (found == entries_.end()) return std::nullopt;
  // Exactly 24 hours is already expired: a refusal from 10:00:00 still answers at 09:59:59 the
  // next day, but not at 10:00:00.
  const auto since = ParseSyncTimestamp(found->second.since);
  // A date in the future (a clock set back) counts as stale: asking once more is the safe side.
  if (!since || *since > now || now - *since >= kRefusalMemory) return std::nullopt;
  return found->second.reason;
}

void RefusedRequests::Remember(const std::string& tally, std::string_view kind, const std::string& reason,
                               SystemTime now) {
  std::lock_guard lock(mutex_);
  entries_[KeyOf(tally, kind)] = Entry{FormatUtcSeconds(now), reason};
  SaveLocked();
}

}  // namespace brenvault::sync
