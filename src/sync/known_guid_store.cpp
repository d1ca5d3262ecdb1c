#include "sync/known_guid_store.h"

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "platform/files.h"
#include "sync/change_detection.h"

namespace brenvault::sync {

const KnownGuidStoreNames kLedgerIDStoreNames = {"ledger_ids.json",
                                                 "knownLedgerGuids",
                                                 "LedgerIDStore",
                                                 "Failed to read ledger ID store",
                                                 "Failed to parse ledger ID store",
                                                 "Failed to create ledger ID store directory",
                                                 "Failed to write ledger ID store"};
const KnownGuidStoreNames kVoucherIDStoreNames = {"voucher_ids.json",
                                                  "knownVoucherGuids",
                                                  "VoucherIDStore",
                                                  "Failed to read voucher ID store",
                                                  "Failed to parse voucher ID store",
                                                  "Failed to create voucher ID store directory",
                                                  "Failed to write voucher ID store"};

KnownGuidStore::KnownGuidStore(const KnownGuidStoreNames& names, std::string data_dir, const Logger& logger,
                               Clock clock)
    : names_(names),
      data_dir_(std::move(data_dir)),
      path_(data_dir_ + "/" + names.file),
      logger_(logger.With({{"component", names.component}})),
      clock_(clock ? std::move(clock) : SystemClock()) {
  Load();
}

void KnownGuidStore::Load() {
  std::lock_guard lock(mutex_);
  auto content = platform::ReadWholeFile(path_);
  if (!content) {
    if (!content.error().Is(ErrorCode::kNotFound)) {
      logger_.Warn(names_.read_failed, {{"path", path_}, {"error", content.error()}});
    }
    return;
  }
  const nlohmann::json document = nlohmann::json::parse(*content, nullptr, false);
  const auto fail = [&](const std::string& why) {
    logger_.Warn(names_.parse_failed, {{"path", path_}, {"error", why}});
  };
  if (document.is_discarded() || !(document.is_object() || document.is_null())) return fail("invalid JSON");
  nlohmann::json companies =
      document.is_object() ? document.value("companies", nlohmann::json()) : nlohmann::json();
  if (companies.is_null()) companies = nlohmann::json::object();
  if (!companies.is_object()) return fail("\"companies\" is not an object");
  std::map<std::string, CompanyState> loaded;
  for (const auto& [company, value] : companies.items()) {
    CompanyState state;
    const nlohmann::json list =
        value.is_object() ? value.value(names_.list_key, nlohmann::json()) : nlohmann::json();
    if (!list.is_null() && !list.is_array())
      return fail(std::string("\"") + names_.list_key + "\" is not a list");
    for (const nlohmann::json& guid : list.is_array() ? list : nlohmann::json::array()) {
      if (!guid.is_string()) return fail("a GUID is not text");
      state.guids.push_back(guid.get<std::string>());
    }
    const nlohmann::json updated =
        value.is_object() ? value.value("updatedAt", nlohmann::json()) : nlohmann::json();
    if (updated.is_string()) state.updated_at = updated.get<std::string>();
    loaded[company] = std::move(state);
  }
  companies_ = std::move(loaded);
}

std::optional<std::vector<std::string>> KnownGuidStore::GetKnownGUIDs(const std::string& company_id) const {
  std::lock_guard lock(mutex_);
  const auto found = companies_.find(company_id);
  if (found == companies_.end()) return std::nullopt;
  return found->second.guids;
}

Status KnownGuidStore::SetKnownGUIDs(const std::string& company_id, std::vector<std::string> guids) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> normal = UniqueSortedStrings(std::move(guids));
  const auto found = companies_.find(company_id);
  // A large company's file runs to tens of megabytes; most runs change nothing in it.
  if (!unsaved_ && found != companies_.end() && found->second.guids == normal) return Ok();
  companies_[company_id] = CompanyState{std::move(normal), FormatUtcSeconds(clock_())};
  Status saved = SaveLocked();
  unsaved_ = !saved.ok();
  return saved;
}

Status KnownGuidStore::SaveLocked() {
  if (Status made = platform::MakeDirectories(data_dir_, platform::FileAccess::kShared); !made) {
    logger_.Error(names_.folder_failed, {{"path", path_}, {"error", made.error()}});
    return made;
  }
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  json.BeginObject();
  if (!companies_.empty()) {
    json.Key("companies").BeginObject();
    for (const auto& [company, state] : companies_) {
      json.Key(company).BeginObject().Key(names_.list_key).BeginArray();
      for (const std::string& guid : state.guids) json.String(guid);
      json.EndArray().MemberOmitEmpty("updatedAt", state.updated_at).EndObject();
    }
    json.EndObject();
  }
  json.EndObject();
  // Through a temporary file, so a crash never leaves a half-written baseline that would read as
  // "nothing known" and skip a delete sweep.
  if (Status written = platform::ReplaceFileAtomically(path_, json.text(), platform::FileAccess::kShared);
      !written) {
    logger_.Error(names_.write_failed, {{"path", path_}, {"error", written.error()}});
    return written;
  }
  return Ok();
}

}  // namespace brenvault::sync
