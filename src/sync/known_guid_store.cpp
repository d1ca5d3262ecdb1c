#include "sync/known_guid_store.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/json_writer.h"
#include "platform/files.h"

namespace brenvault::sync {

const KnownGUIDStoreNames kLedgerIDStoreNames = {"ledger_ids.json",
                                                 "knownLedgerGuids",
                                                 "LedgerIDStore",
                                                 "Failed to read ledger ID store",
                                                 "Failed to parse ledger ID store",
                                                 "Failed to create ledger ID store directory",
                                                 "Failed to write ledger ID store"};
const KnownGUIDStoreNames kVoucherIDStoreNames = {"voucher_ids.json",
                                                  "knownVoucherGuids",
                                                  "VoucherIDStore",
                                                  "Failed to read voucher ID store",
                                                  "Failed to parse voucher ID store",
                                                  "Failed to create voucher ID store directory",
                                                  "Failed to write voucher ID store"};

KnownGUIDStore::KnownGUIDStore(const KnownGUIDStoreNames& names, std::string data_dir, const Logger& logger,
                               Clock clock)
    : names_(names),
      data_dir_(std::move(data_dir)),
      path_(data_dir_ + "/" + names.file),
      logger_(logger.With({{"component", names.component}})),
      clock_(clock ? std::move(clock) : SystemClock()) {}

namespace {

// A million GUIDs take about 50 MB: a file many times that is not one this store wrote.
constexpr uint64_t kMaxStateFileBytes = uint64_t{2} << 30;

// Reads the file as it is parsed: a million GUIDs go straight into their compact set instead of
// through a document tree that would cost several times the file's size.
class KnownGUIDsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Company {
    GUIDSet::Builder guids;
    std::string updated_at;
  };

  explicit KnownGUIDsReader(const char* list_key) : list_key_(list_key) {}

  [[nodiscard]] const std::string& failure() const { return failure_; }
  std::map<std::string, Company>& companies() { return companies_; }

  bool null() override { return Scalar(Kind::kNull); }
  bool boolean(bool /*value*/) override { return Scalar(Kind::kOther); }
  bool number_integer(number_integer_t /*value*/) override { return Scalar(Kind::kOther); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return Scalar(Kind::kOther); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return Scalar(Kind::kOther);
  }
  bool binary(binary_t& /*value*/) override { return Scalar(Kind::kOther); }
  bool string(string_t& value) override {
    if (skipping_ > 0) return true;
    if (place_ == Place::kList) {
      company_->guids.Add(value);
      return true;
    }
    if (place_ == Place::kCompany && key_ == "updatedAt") company_->updated_at = std::move(value);
    return Scalar(Kind::kString);
  }
  bool key(string_t& value) override {
    if (skipping_ == 0) key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t /*size*/) override { return Open(/*object=*/true); }
  bool start_array(std::size_t /*size*/) override { return Open(/*object=*/false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return Fail("invalid JSON");
  }

 private:
  enum class Place { kDocument, kRoot, kCompanies, kCompany, kList };
  enum class Kind { kNull, kString, kOther };

  bool Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }

  // A value that is not a container, at the current place.
  bool Scalar(Kind kind) {
    if (skipping_ > 0) return true;
    switch (place_) {
      case Place::kDocument:
        return kind == Kind::kNull || Fail("invalid JSON");
      case Place::kRoot:
        return key_ != "companies" || kind == Kind::kNull || Fail("\"companies\" is not an object");
      case Place::kCompanies:
        companies_[key_] = Company();  // an entry that is not an object is an empty baseline
        return true;
      case Place::kCompany:
        return key_ != list_key_ || kind == Kind::kNull ||
               Fail(std::string("\"") + list_key_ + "\" is not a list");
      case Place::kList:
        return Fail("a GUID is not text");
    }
    return true;
  }

  bool Open(bool object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    switch (place_) {
      case Place::kDocument:
        if (!object) return Fail("invalid JSON");
        place_ = Place::kRoot;
        return true;
      case Place::kRoot:
        if (key_ != "companies") break;
        if (!object) return Fail("\"companies\" is not an object");
        place_ = Place::kCompanies;
        return true;
      case Place::kCompanies:
        company_ = &companies_[key_];
        *company_ = Company();  // a repeated key counts once, as its last entry
        if (!object) break;
        place_ = Place::kCompany;
        return true;
      case Place::kCompany:
        if (key_ != list_key_) break;
        if (object) return Fail(std::string("\"") + list_key_ + "\" is not a list");
        place_ = Place::kList;
        return true;
      case Place::kList:
        return Fail("a GUID is not text");
    }
    skipping_ = 1;
    return true;
  }

  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    switch (place_) {
      case Place::kList:
        place_ = Place::kCompany;
        break;
      case Place::kCompany:
        place_ = Place::kCompanies;
        break;
      case Place::kCompanies:
        place_ = Place::kRoot;
        break;
      default:
        place_ = Place::kDocument;
        break;
    }
    return true;
  }

  const char* list_key_;
  Place place_ = Place::kDocument;
  size_t skipping_ = 0;  // depth inside a value nobody reads
  std::string key_;
  Company* company_ = nullptr;
  std::map<std::string, Company> companies_;
  std::string failure_;
};

// The file in the form this store writes it, read without a general parser: objects and lists of
// plain printable ASCII strings in the expected places, nothing else. Anything else (escapes, other
// keys, repeated companies, another order) answers nothing and goes to KnownGUIDsReader instead.
class WrittenFormReader {
 public:
  WrittenFormReader(std::string_view text, const char* list_key) : text_(text), list_key_(list_key) {}

  std::optional<std::map<std::string, KnownGUIDsReader::Company>> Read() {
    std::map<std::string, KnownGUIDsReader::Company> companies;
    if (!Take('{')) return std::nullopt;
    if (!Take('}')) {
      std::string_view key;
      if (!String(key) || key != "companies" || !Take(':') || !Take('{')) return std::nullopt;
      if (!Take('}')) {
        do {
          std::string_view company;
          if (!String(company) || companies.contains(std::string(company))) return std::nullopt;
          if (!Take(':') || !CompanyEntry(companies[std::string(company)])) return std::nullopt;
        } while (Take(','));
        if (!Take('}')) return std::nullopt;
      }
      if (!Take('}')) return std::nullopt;
    }
    SkipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return companies;
  }

 private:
  bool CompanyEntry(KnownGUIDsReader::Company& company) {
    std::string_view key;
    if (!Take('{') || !String(key) || key != list_key_ || !Take(':') || !Take('[')) return false;
    // Measured first, so the set's storage is taken once: grown step by step, a million GUIDs were
    // copied over and over into freshly touched memory.
    const size_t list_start = at_;
    size_t count = 0;
    size_t bytes = 0;
    if (!List([&](std::string_view guid) {
          ++count;
          bytes += guid.size();
        })) {
      return false;
    }
    at_ = list_start;
    company.guids.Reserve(count, bytes);
    if (!List([&](std::string_view guid) { company.guids.Add(guid); })) return false;
    if (Take(',')) {
      std::string_view updated;
      if (!String(key) || key != "updatedAt" || !Take(':') || !String(updated)) return false;
      company.updated_at = std::string(updated);
    }
    return Take('}');
  }

  // The rest of a list of strings, its closing bracket included.
  template <typename Each>
  bool List(Each&& each) {
    if (Take(']')) return true;
    do {
      std::string_view guid;
      if (!String(guid)) return false;
      each(guid);
    } while (Take(','));
    return Take(']');
  }

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  bool Take(char wanted) {
    SkipSpace();
    if (at_ >= text_.size() || text_[at_] != wanted) return false;
    ++at_;
    return true;
  }
  bool String(std::string_view& value) {
    if (!Take('"')) return false;
    const size_t begin = at_;
    for (; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    if (at_ >= text_.size()) return false;
    value = text_.substr(begin, at_ - begin);
    ++at_;
    return true;
  }

  std::string_view text_;
  std::string_view list_key_;
  size_t at_ = 0;
};

}  // namespace

void KnownGUIDStore::LoadOnceLocked() const {
  if (loaded_) return;
  loaded_ = true;
  auto content = platform::ReadStateFile(path_, kMaxStateFileBytes);
  if (!content) {
    if (!content.error().Is(ErrorCode::kNotFound)) {
      logger_.Warn(names_.read_failed, {{"path", path_}, {"error", content.error()}});
    }
    return;
  }
  // A large company's file holds a million GUIDs: its usual form is read at memory speed.
  auto written = WrittenFormReader(*content, names_.list_key).Read();
  KnownGUIDsReader reader(names_.list_key);
  if (!written && !nlohmann::json::sax_parse(*content, &reader)) {
    logger_.Warn(names_.parse_failed,
                 {{"path", path_}, {"error", reader.failure().empty() ? "invalid JSON" : reader.failure()}});
    return;
  }
  content->clear();
  content->shrink_to_fit();
  for (auto& [company, state] : written ? *written : reader.companies()) {
    companies_[company] = CompanyState{std::make_shared<const GUIDSet>(std::move(state.guids).Build()),
                                       std::move(state.updated_at)};
  }
}

std::shared_ptr<const GUIDSet> KnownGUIDStore::GetKnownGUIDs(const std::string& company_id) const {
  std::lock_guard lock(mutex_);
  LoadOnceLocked();
  const auto found = companies_.find(company_id);
  if (found == companies_.end()) return nullptr;
  return found->second.guids;
}

KnownGUIDFile KnownGUIDStore::File() const {
  return KnownGUIDFile{path_, kMaxStateFileBytes, names_.list_key};
}

void KnownGUIDStore::ReleaseLocked() const {
  companies_.clear();
  loaded_ = false;
}

KnownGUIDLook KnownGUIDStore::Look(const std::string& company_id, const GUIDNames& asked) const {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    auto looked = File().Look(company_id, asked);
    if (looked && *looked) return std::move(**looked);
    // Another form, or a file that does not read: the whole read says what it can, and logs why.
    LoadOnceLocked();
  }
  KnownGUIDLook look;
  const auto found = companies_.find(company_id);
  if (found == companies_.end()) return look;
  look.has_baseline = true;
  look.size = found->second.guids->size();
  for (const std::string& guid : asked) {
    if (found->second.guids->Contains(guid)) look.present.insert(guid);
  }
  return look;
}

Status KnownGUIDStore::Change(const std::string& company_id, const GUIDNames& add, const GUIDNames& remove) {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    auto changed = File().Change(company_id, add, remove, FormatUtcSeconds(clock_()));
    if (!changed) {
      logger_.Error(names_.write_failed, {{"path", path_}, {"error", changed.error()}});
      return changed.error();
    }
    if (*changed) return Ok();
    LoadOnceLocked();
  }
  GUIDSet::Builder builder;
  if (const auto found = companies_.find(company_id); found != companies_.end()) {
    for (size_t i = 0; i < found->second.guids->size(); ++i) {
      if (!remove.contains((*found->second.guids)[i])) builder.Add((*found->second.guids)[i]);
    }
    found->second.guids.reset();
  }
  for (const std::string& guid : add) builder.Add(guid);
  return KeepLocked(company_id, std::make_shared<const GUIDSet>(std::move(builder).Build()));
}

Status KnownGUIDStore::KeepLocked(const std::string& company_id, std::shared_ptr<const GUIDSet> guids) {
  companies_[company_id] = CompanyState{std::move(guids), FormatUtcSeconds(clock_())};
  Status saved = SaveLocked();
  unsaved_ = !saved.ok();
  if (saved) ReleaseLocked();
  return saved;
}

Status KnownGUIDStore::SetKnownGUIDs(const std::string& company_id, const GUIDSet& guids) {
  return Set(company_id, guids, [&guids] { return std::make_shared<const GUIDSet>(guids); });
}

Status KnownGUIDStore::SetKnownGUIDs(const std::string& company_id, GUIDSet&& guids) {
  return Set(company_id, guids, [&guids] { return std::make_shared<const GUIDSet>(std::move(guids)); });
}

Status KnownGUIDStore::Set(const std::string& company_id, const GUIDSet& guids,
                           const std::function<std::shared_ptr<const GUIDSet>()>& keep) {
  std::lock_guard lock(mutex_);
  LoadOnceLocked();
  auto found = companies_.find(company_id);
  // A large company's file runs to tens of megabytes; most runs change nothing in it.
  if (!unsaved_ && found != companies_.end() && *found->second.guids == guids) {
    ReleaseLocked();
    return Ok();
  }
  // The old set goes before the new one is made: a million GUIDs are not held three times.
  if (found != companies_.end()) found->second.guids.reset();
  return KeepLocked(company_id, keep());
}

Status KnownGUIDStore::SaveLocked() {
  if (Status made = platform::MakeDirectories(data_dir_, platform::FileAccess::kShared); !made) {
    logger_.Error(names_.folder_failed, {{"path", path_}, {"error", made.error()}});
    return made;
  }
  // Through a temporary file, so a crash never leaves a half-written baseline that would read as
  // "nothing known" and skip a delete sweep; written out a piece at a time, so a million GUIDs'
  // text never sits in memory beside the set.
  auto file = platform::ReplacingFile::Begin(path_, platform::FileAccess::kShared);
  Status written = file ? WriteTo(*file) : Status(file.error());
  if (written) written = file->Commit();
  if (!written) {
    logger_.Error(names_.write_failed, {{"path", path_}, {"error", written.error()}});
    return written;
  }
  return Ok();
}

Status KnownGUIDStore::WriteTo(platform::ReplacingFile& file) const {
  constexpr size_t kPieceBytes = 1 << 20;
  JsonWriter json(JsonStyle{.indent = true, .escape_html = true});
  const auto flush = [&](size_t at_least) -> Status {
    if (json.text().size() < at_least) return Ok();
    return file.Write(json.TakePiece());
  };
  json.BeginObject();
  if (!companies_.empty()) {
    json.Key("companies").BeginObject();
    for (const auto& [company, state] : companies_) {
      json.Key(company).BeginObject().Key(names_.list_key).BeginArray();
      for (size_t i = 0; i < state.guids->size(); ++i) {
        json.String((*state.guids)[i]);
        if (Status written = flush(kPieceBytes); !written) return written;
      }
      json.EndArray().MemberOmitEmpty("updatedAt", state.updated_at).EndObject();
    }
    json.EndObject();
  }
  json.EndObject();
  return flush(0);
}

}  // namespace brenvault::sync
