/*
 * Keeps the connector's settings in memory and on disk as one record guarded by mutex_: getters
 * copy a value out under a shared lock, setters change the record under an exclusive one and save
 * before they return. A save takes the file lock, rereads config.json, replays onto it what this
 * process changed since base_ (its last agreed copy), and replaces the file whole. Secrets are in
 * clear in config_ and protected on the way to disk. Settings that only administrators choose are
 * overlaid from their own files at each read, and admin_values_ remembers them so that a save can
 * tell whether those files need writing. Methods ending in Locked expect the caller to hold
 * mutex_, which is taken before the file lock.
 */
#include "config/store.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "config/settings_table.h"
#include "core/base64.h"
#include "core/build_info.h"
#include "core/hash.h"
#include "core/json_read.h"
#include "core/random.h"
#include "logging/log_budget.h"
#include "platform/data_paths.h"
#include "platform/files.h"
#include "platform/machine_identity.h"
#include "platform/paths.h"

namespace brenvault {
namespace {

// Settings and per-company state: kilobytes even for hundreds of companies.
constexpr uint64_t kMaxConfigFileBytes = uint64_t{64} << 20;
// A handful of settings.
constexpr uint64_t kMaxAdministratorsFileBytes = uint64_t{1} << 20;

// True for the administrators' own rows alone. A setting that connector users may change is kept
// in config.json even though an administrator may change it too.
bool ForAdministrators(const Setting& setting) { return setting.editor == SettingEditor::kAdministrator; }

// Accepts either kind of slash: "/etc/x/settings.json" gives "/etc/x", and a bare "settings.json"
// gives ".", the current folder.
std::string FolderOf(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

// An explicit path wins, then a folder beside an explicit data folder, then the platform's. A
// data_dir of "/tmp/d" gives "/tmp/d-admin/settings.json": a sibling and not a subfolder, because
// the connector's group may enter the data folder.
std::string AdministratorsSettingsPathFor(const StoreOptions& options) {
  if (!options.administrators_settings_path.empty()) return options.administrators_settings_path;
  if (!options.data_dir.empty()) return options.data_dir + "-admin/settings.json";
  return platform::AdministratorsFolder() + "/settings.json";
}

// The administrators' secrets live beside their settings, in a file only administrators may read:
// the settings file is everyone's to read (the app pairs with the cloud's address).
std::string AdministratorsSecretsPathFor(const std::string& admin_path) {
  return FolderOf(admin_path) + "/secrets.json";
}

// These rows need care in three places: config.json must be written without them, their absence
// there is not worth a warning, and they go to secrets.json instead of settings.json.
bool IsAdministratorsSecret(const Setting& setting) { return ForAdministrators(setting) && setting.secret; }

// Credentials stored as "" or "null" were never protected and are kept exactly as they are.
bool IsUnprotectedMarker(const std::string& value) { return value.empty() || value == "null"; }

// Gives 0 for a key the table does not have and for a default that is given in words, since
// neither yields a JSON integer.
int64_t IntegerDefault(std::string_view key) {
  const Setting* setting = FindSetting(key);
  const nlohmann::json value = setting != nullptr ? DefaultValue(*setting) : nlohmann::json();
  return value.is_number_integer() ? value.get<int64_t>() : 0;
}

// A secret row's value; secrets are texts, optional or not.
std::optional<std::string> SecretOf(const ConnectorConfig& config, const Setting& setting) {
  // The row holds a pointer to a member, so the field's type is known only inside the visitor,
  // which is compiled once for each type the variant can hold.
  return std::visit(
      [&](auto field) -> std::optional<std::string> {
        using Value = std::remove_cvref_t<decltype(config.*field)>;
        if constexpr (std::is_same_v<Value, std::string> ||
                      std::is_same_v<Value, std::optional<std::string>>) {
          return config.*field;
        } else {
          // Numbers, booleans and maps have no text to give; a row of such a type reads as absent.
          return std::nullopt;
        }
      },
      setting.field);
}

// An absent value is null for an optional text and "" for a plain one.
void SetSecret(ConnectorConfig& config, const Setting& setting, std::optional<std::string> value) {
  // Mirrors SecretOf. A plain text cannot be absent, so a value that is dropped turns into ""
  // there, and a row of another type is left untouched.
  std::visit(
      [&](auto field) {
        using Value = std::remove_cvref_t<decltype(config.*field)>;
        if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
          config.*field = std::move(value);
        } else if constexpr (std::is_same_v<Value, std::string>) {
          config.*field = value.value_or("");
        }
      },
      setting.field);
}

// Strips ASCII white space at both ends and keeps it inside. For "  Acme \n" first is 2 and last
// is 5, so four characters are taken: "Acme". A text of white space alone gives "".
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// A three-way merge of the file's objects: where `mine` differs from `base`, it replaces `theirs`
// (a key gone from `mine` goes from `theirs`); objects on both sides are merged key by key.
void ApplyChanges(const nlohmann::json& base, const nlohmann::json& mine, nlohmann::json& theirs) {
  // With base {"a":1,"b":2}, mine {"a":1,"b":3} and theirs {"a":5,"b":2}, "a" is unchanged here
  // and keeps the other program's 5, while "b" was changed here and becomes 3. When both sides
  // changed the same value, mine wins.
  for (const auto& [key, value] : mine.items()) {
    const auto in_base = base.find(key);
    // Skipped even when theirs no longer has the key, so an entry the other program removed is not
    // brought back by a process that merely still remembers it.
    if (in_base != base.end() && *in_base == value) continue;
    const auto in_theirs = theirs.find(key);
    // Going inside needs an object on both sides, and in base too if the key was there. Otherwise
    // there is nothing to compare member by member and the whole value is replaced.
    const bool merge_inside = value.is_object() && in_theirs != theirs.end() && in_theirs->is_object() &&
                              (in_base == base.end() || in_base->is_object());
    if (merge_inside) {
      // When both programs added the same key, base has none; an empty object in its place makes
      // each member of mine count as a change, and members only theirs has are kept.
      ApplyChanges(in_base == base.end() ? nlohmann::json::object() : *in_base, value, *in_theirs);
    } else {
      theirs[key] = value;
    }
  }
  // Goes over base and not theirs, so a key the other program added is not mistaken for one
  // deleted here: base {a,b}, mine {a} and theirs {a,b,c} leave {a,c}.
  for (const auto& [key, value] : base.items()) {
    if (!mine.contains(key)) theirs.erase(key);
  }
}

}  // namespace

// Reads and parses without changing anything on disk, unlike a Store, which moves a file it cannot
// parse aside and starts from defaults. A missing file is Ok, because a Store creates it. Whether
// the secrets can be decrypted is not checked.
Status CheckConfigFile(const std::string& path) {
  auto read = platform::ReadStateFile(path, kMaxConfigFileBytes);
  if (!read) {
    if (read.error().Is(ErrorCode::kNotFound)) return Ok();
    return read.error().Wrap("cannot read " + path);
  }
  if (auto parsed = ParseConnectorConfig(*read); !parsed)
    return parsed.error().Wrap(path + " is not a settings file");
  return Ok();
}

// The random part keeps two machines with the same host name apart. A new ID is made at each load
// but takes effect only where the file gives none.
std::string GenerateConnectorID() { return platform::HostName() + "-" + RandomString(6); }

// path_ is built from data_dir_, so data_dir_ has to be declared before it in the class: members
// are initialised in declaration order, whatever the order of this list. The administrators' path
// is worked out from the option itself, because an empty data_dir there selects the platform's
// folder.
Store::Store(const Logger& logger, StoreOptions options)
    : logger_(logger.With({{"component", "ConfigStore"}})),
      data_dir_(options.data_dir.empty() ? GetDataDir() : options.data_dir),
      path_(data_dir_ + "/config.json"),
      admin_path_(AdministratorsSettingsPathFor(options)),
      advise_on_earlier_(options.advise_on_earlier_settings),
      api_base_url_(options.api_base_url.empty() ? kDefaultAPIBaseURL : std::move(options.api_base_url)),
      protector_(options.protector ? std::move(options.protector) : platform::MachineDataProtector()),
      clock_(options.clock ? std::move(options.clock) : SystemClock()) {
  // The data folder holds the credentials: only this account and the connector's group may enter.
  if (Status made = platform::MakeDirectories(data_dir_, platform::FileAccess::kGroup); !made) {
    // Not fatal: the store goes on with the record in memory, and a save that cannot write logs
    // its own error.
    logger_.Error("Failed to create config directory", {{"error", made.error()}});
  }
  // Applied at each start, so a folder or file that was there before is closed to others as well.
  // On a first run config.json does not exist yet and is skipped.
  for (const std::string& path : {data_dir_, path_}) {
    if (!platform::PathExists(path)) continue;
    if (Status closed = platform::RemoveAccessForOthers(path); !closed) {
      logger_.Warn("Failed to restrict access to the connector's files", {{"error", closed.error()}});
    }
  }
  std::unique_lock lock(mutex_);
  LoadLocked();
  logger_.Info("Config loaded", {{"path", path_}, {"connectorId", config_.connector_id}});
}

// Parses and decrypts the file and fills what it leaves empty from the defaults; `content` gets the
// file's text when it could be read.
Result<ConnectorConfig> Store::ReadFileConfig(std::optional<std::string>& content) {
  // A caller tells two failures apart by content: still empty means the file could not be read,
  // filled means its text was read but did not parse and may be worth keeping.
  auto read = platform::ReadStateFile(path_, kMaxConfigFileBytes);
  if (!read) return read.error();
  content = std::move(*read);
  auto parsed = ParseConnectorConfig(*content);
  if (!parsed) return parsed.error();

  ConnectorConfig file = std::move(*parsed);
  // The defaults carry the connector ID already in config_, so config_ must hold one before this
  // is called. LoadLocked sets it first for that reason.
  const ConnectorConfig defaults = DefaultConfig(api_base_url_, config_.connector_id);
  FillEmptyFromDefaults(file, defaults);

  bool credential_lost = false;
  // Has to come before the administrators' settings are applied: that step compares the record
  // with values already in clear, and protected text would look like a different value.
  UnprotectSecrets(file, /*administrators_only=*/false, credential_lost);
  ApplyAdministratorsSettings(file);
  if (credential_lost) {
    // The next save writes null over the credential; keep what was there, in case the file came
    // from a machine it can still be read on.
    KeepCopyOfBadFile("undecryptable-" + Sha256Hex(*content).substr(0, 16), *content, /*move_aside=*/false);
  }
  return file;
}

// Decided by what this process may write, not by the name of its account, as that is what a write
// to the administrators' file will depend on.
bool Store::RunByAdministrator() const { return platform::MayWriteFolder(FolderOf(admin_path_)); }

// config.json is written by connector users too, so what only administrators may choose (where the
// data goes, how hard Tally is read) is taken from their own file; config.json keeps a copy for the
// programs of an earlier release, but nothing here reads it.
void Store::ApplyAdministratorsSettings(ConnectorConfig& file) {
  // The administrators' values replace the record's one by one, whether or not they differ, so an
  // administrators' setting in config.json has no effect beyond a warning.
  const ConnectorConfig admin = ReadAdministratorsSettings(file);
  const ConnectorConfig defaults = DefaultConfig(api_base_url_, file.connector_id);
  for (const Setting& setting : Settings()) {
    if (!ForAdministrators(setting)) continue;
    // config.json holds no administrators' secret at all: its absence there is no other value.
    const bool left_out = IsAdministratorsSecret(setting) && SameSetting(setting, file, defaults);
    // FirstTime is asked last, so it is called only when there is really something to report. The
    // file is reread at each save, and the warning would otherwise come back each time.
    if (!left_out && !SameSetting(setting, file, admin) && FirstTime("ignored " + std::string(setting.key))) {
      logger_.Warn("Ignored a setting in config.json that only administrators change",
                   {{"key", setting.key}, {"readFrom", admin_path_}});
    }
    CopySetting(setting, file, admin);
  }
  admin_values_ = admin;
}

// Starts from a full set of defaults and lays the administrators' usable values over it. Every
// early return gives those defaults, so a missing, refused or unreadable file never lets
// config.json's value through. For a key in both files, secrets.json wins over settings.json.
ConnectorConfig Store::ReadAdministratorsSettings(const ConnectorConfig& file) {
  ConnectorConfig admin = DefaultConfig(api_base_url_, config_.connector_id);
  // A folder someone else could have made or can write lends its files no administrator's word.
  if (Status trusted = platform::CheckAdministratorsFolder(FolderOf(admin_path_)); !trusted) {
    if (trusted.error().Is(ErrorCode::kNotFound)) {
      if (advise_on_earlier_) AdviseOnEarlierSettings(file, admin);
      return admin;
    }
    if (FirstTime("untrusted " + admin_path_)) {
      logger_.Error("Administrators' folder refused; their defaults apply",
                    {{"path", FolderOf(admin_path_)}, {"error", trusted.error()}});
    }
    return admin;
  }
  auto text = platform::ReadStateFile(admin_path_, kMaxAdministratorsFileBytes);
  if (!text && text.error().Is(ErrorCode::kNotFound)) {
    if (advise_on_earlier_) AdviseOnEarlierSettings(file, admin);
    return admin;
  }
  // A read error and a text that is not a JSON object meet in the one check below; the log entry
  // tells them apart by whether text holds a value.
  const nlohmann::json document = text ? ParseJsonBounded(*text) : nlohmann::json();
  if (!document.is_object()) {
    if (FirstTime("unreadable " + admin_path_)) {
      logger_.Error(
          "Administrators' settings unreadable; their defaults apply",
          {{"path", admin_path_}, {"error", text ? std::string("not a JSON object") : text.error().Text()}});
    }
    return admin;
  }
  // Their secrets, for the administrators who can read them (nobody else needs them). A secret that an
  // earlier release left in the settings file is read from there until the next save moves it.
  nlohmann::json secrets = nlohmann::json::object();
  // A failure to read is no error here: a process without administrator's rights is expected to
  // fail, and goes on with the other settings.
  if (auto secret_text =
          platform::ReadStateFile(AdministratorsSecretsPathFor(admin_path_), kMaxAdministratorsFileBytes)) {
    secrets = ParseJsonBounded(*secret_text);
    if (!secrets.is_object()) secrets = nlohmann::json::object();
  }
  // Worked out afresh at each complete read. It is set even when secrets.json already has the
  // secret, because the copy in settings.json still has to go; SaveLocked acts on it.
  legacy_admin_secret_ = false;
  for (const Setting& setting : Settings()) {
    if (!IsAdministratorsSecret(setting)) continue;
    const std::string key(setting.key);
    if (document.contains(key)) legacy_admin_secret_ = true;
    if (!secrets.contains(key) && document.contains(key)) secrets[key] = document[key];
  }
  nlohmann::json merged = document;
  for (const auto& [key, value] : secrets.items()) merged[key] = value;
  for (const Setting& setting : Settings()) {
    const auto value = merged.find(std::string(setting.key));
    if (!ForAdministrators(setting) || value == merged.end()) continue;
    // Checked one by one, so a bad value costs only its own setting and the rest of the file still
    // counts. Keys that are not the administrators' were passed over above.
    if (Status usable = CheckSettingChange(SettingEditor::kAdministrator, setting.key, *value); !usable) {
      if (FirstTime("unusable " + std::string(setting.key))) {
        logger_.Error("Administrators' setting unusable; its default applies",
                      {{"path", admin_path_}, {"error", usable.error()}});
      }
      continue;
    }
    (void)SetSettingFromJson(admin, setting, *value);
  }
  bool credential_lost = false;  // none of the administrators' secrets is a credential
  UnprotectSecrets(admin, /*administrators_only=*/true, credential_lost);
  return admin;
}

// Runs only when the administrators have no folder or no file yet, and the option asks for it.
// Settings equal to their default are not mentioned, as nothing is lost by ignoring them.
void Store::AdviseOnEarlierSettings(const ConnectorConfig& file, const ConnectorConfig& defaults) {
  // An earlier release kept these in config.json, which connector users write: nothing is taken
  // from there. The administrator who wants a value kept sets it, and is told how.
  const nlohmann::json values = ParseJsonBounded(ConnectorConfigFileText(file));
  for (const Setting& setting : Settings()) {
    if (!ForAdministrators(setting) || SameSetting(setting, file, defaults)) continue;
    if (!FirstTime("advise " + std::string(setting.key))) continue;
    const auto value = values.find(std::string(setting.key));
    // The record's secrets are already in clear at this point, so a secret's value must stay out
    // of the log. The command then shows "-", and the administrator types the value in. The same
    // form serves a value the file text leaves out.
    const std::string shown = setting.secret || value == values.end()
                                  ? std::string("- (the value on standard input)")
                                  : "'" + LogExcerpt(value->dump(), 200) + "'";
    logger_.Warn(
        "A setting in config.json that only administrators change is not used; an administrator "
        "who wants it kept sets it",
        {{"key", setting.key},
         {"command", "sudo brenvault-cli config set " + std::string(setting.key) + " " + shown}});
  }
}

// Takes the values in clear and protects a copy. Only settings that differ from their default are
// written, so one set back to its default disappears from the file and follows the table again.
Status Store::WriteAdministratorsSettings(const ConnectorConfig& values) {
  const ConnectorConfig defaults = DefaultConfig(api_base_url_, values.connector_id);
  ConnectorConfig on_disk = values;
  ProtectSecrets(on_disk, /*administrators_only=*/true);
  const nlohmann::json all = ParseJsonBounded(ConnectorConfigFileText(on_disk));
  nlohmann::json chosen = nlohmann::json::object();
  nlohmann::json secrets = nlohmann::json::object();
  for (const Setting& setting : Settings()) {
    const auto value = all.find(std::string(setting.key));
    // Compared in clear, on values and not on_disk: the protected form of a secret would differ
    // from the default even when the secret itself does not.
    if (ForAdministrators(setting) && !SameSetting(setting, values, defaults) && value != all.end())
      (setting.secret ? secrets : chosen)[std::string(setting.key)] = *value;
  }
  if (Status made = platform::MakeDirectories(FolderOf(admin_path_), platform::FileAccess::kShared); !made)
    return made;
  // The secrets first: once the settings file no longer holds one, it must already be in its own.
  const std::string secrets_path = AdministratorsSecretsPathFor(admin_path_);
  if (!secrets.empty()) {
    if (Status written = platform::ReplaceFileAtomically(secrets_path, secrets.dump(2) + "\n",
                                                         platform::FileAccess::kAdministrators);
        !written) {
      // Leaves settings.json as it was, so a secret that is still there has not been lost.
      return written;
    }
  } else if (platform::PathExists(secrets_path)) {
    // With no secret left to keep, the old file has to go, or the next read would bring its values
    // back.
    if (Status removed = platform::RemoveFile(secrets_path); !removed) return removed;
  }
  // Everyone may read it (the app pairs with the cloud's address); only administrators may write it.
  if (Status written =
          platform::ReplaceFileAtomically(admin_path_, chosen.dump(2) + "\n", platform::FileAccess::kShared);
      !written) {
    return written;
  }
  legacy_admin_secret_ = false;
  return Ok();
}

// Replaces the record in memory entirely. A file that reads well is taken and not written back; in
// the other cases defaults are saved, through SaveLocked and not SaveChangesLocked, since the file
// lock is already held here and there is nothing to merge.
void Store::LoadLocked() {
  // Two programs starting on a missing file must not each write defaults of their own.
  const auto file_lock = LockForWriting();
  config_ = DefaultConfig(api_base_url_, GenerateConnectorID());
  base_ = config_;
  std::optional<std::string> content;
  auto file = ReadFileConfig(content);
  if (file) {
    // base_ is set to the same record, so nothing counts as changed by this process until a setter
    // runs.
    config_ = std::move(*file);
    base_ = config_;
    return;
  }
  if (file.error().Is(ErrorCode::kNotFound)) {
    // Nothing to keep.
  } else if (!content) {
    logger_.Warn("Failed to read config file", {{"error", file.error()}});
  } else {
    logger_.Warn("Failed to parse config file", {{"error", file.error()}});
    KeepCopyOfBadFile("corrupt-" + CompactUtcStamp(clock_()), *content, /*move_aside=*/true);
  }
  // Also sets admin_values_ to what is now in the record. Without that, SaveLocked would find a
  // difference and take the defaults for a change to the administrators' file.
  ApplyAdministratorsSettings(config_);
  base_ = config_;
  SaveLocked();
}

// The application and the service each keep the file in memory and save it whole: a value one of
// them changed since it last read the file replaces the file's, every other value stays as the
// other program saved it (watermarks, first-sync marks, settings).
void Store::MergeFileIntoChangesLocked() {
  std::optional<std::string> content;
  auto file = ReadFileConfig(content);
  if (!file) {
    // A copy is enough here and the file need not be moved away, because the save that follows
    // replaces it.
    if (content) KeepCopyOfBadFile("corrupt-" + CompactUtcStamp(clock_()), *content, /*move_aside=*/false);
    return;  // nothing usable on disk: this process's copy is written whole
  }
  // Both records and the file go through the same writer, so equal values have equal JSON and a
  // difference means a real change. A text that does not parse gives a discarded value instead of
  // an exception.
  const auto as_json = [](const ConnectorConfig& config) {
    return nlohmann::json::parse(ConnectorConfigFileText(config), nullptr, /*allow_exceptions=*/false);
  };
  const nlohmann::json base = as_json(base_);
  const nlohmann::json mine = as_json(config_);
  nlohmann::json merged = as_json(*file);
  if (base.is_discarded() || mine.is_discarded() || merged.is_discarded()) {
    logger_.Error("Failed to merge config changes; writing this program's copy");
    return;
  }
  ApplyChanges(base, mine, merged);
  // Invalid UTF-8, which a company name may contain, is replaced in the output; the library's
  // default handler would throw here.
  auto parsed = ParseConnectorConfig(merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!parsed) {
    logger_.Error("Failed to merge config changes", {{"error", parsed.error()}});
    return;
  }
  // base_ becomes the file as just read, not the merged record. Should the write then fail, this
  // process's changes still differ from base_ and are replayed at the next save.
  config_ = std::move(*parsed);
  base_ = std::move(*file);
}

// The lock is on a file of its own because config.json is replaced by a rename, and a lock on it
// would stay with the old file. The caller must keep the result in a named variable for as long as
// it reads and writes. After five seconds without the lock the save goes ahead, as losing the
// change would be worse than a possible overlap.
std::optional<platform::FileLock> Store::LockForWriting() {
  auto lock = platform::FileLock::Acquire(path_ + ".lock", std::chrono::seconds(5));
  if (!lock) {
    logger_.Warn("Config file lock unavailable; going on without it", {{"error", lock.error()}});
    return std::nullopt;
  }
  return std::move(*lock);
}

// Reading, merging and writing happen under one file lock; if it were released in between, another
// program's save could land there and be overwritten.
void Store::SaveChangesLocked() {
  const auto file_lock = LockForWriting();
  MergeFileIntoChangesLocked();
  SaveLocked();
}

// An existing copy of the same name is left alone. For undecryptable credentials the name comes
// from a hash of the content, so rereading the same file at each save leaves one copy, not many.
// If the rename fails, the text already in memory is written out instead.
void Store::KeepCopyOfBadFile(const std::string& kind, const std::string& content, bool move_aside) {
  const std::string copy_path = path_ + "." + kind;
  if (platform::PathExists(copy_path)) return;
  Status kept = move_aside && platform::RenameFile(path_, copy_path).ok()
                    ? Ok()
                    : platform::ReplaceFileAtomically(copy_path, content, platform::FileAccess::kPrivate);
  if (!kept) {
    logger_.Error("Failed to keep a copy of the config file", {{"path", copy_path}, {"error", kept.error()}});
    return;
  }
  logger_.Warn(move_aside
                   ? "Moved the unreadable config file aside; starting from defaults"
                   : "Kept a copy of the config file; its credentials cannot be decrypted on this machine",
               {{"path", copy_path}});
}

// Changes the record in place. With administrators_only the other secrets are left as they are,
// which is what a record holding only the administrators' values needs.
void Store::UnprotectSecrets(ConnectorConfig& config, bool administrators_only, bool& credential_lost) {
  for (const Setting& setting : Settings()) {
    if (!setting.secret || (administrators_only && !ForAdministrators(setting))) continue;
    const std::optional<std::string> stored = SecretOf(config, setting);
    SetSecret(config, setting,
              setting.credential ? DecryptOrReset(stored, setting.log_name, credential_lost)
                                 : DecryptOrPlain(stored));
  }
}

// Must be given a copy bound for the disk, as both callers do: config_ itself stays in clear for
// the getters.
void Store::ProtectSecrets(ConnectorConfig& config, bool administrators_only) {
  for (const Setting& setting : Settings()) {
    if (!setting.secret || (administrators_only && !ForAdministrators(setting))) continue;
    SetSecret(config, setting,
              EncryptForFile(SecretOf(config, setting), setting.log_name, setting.credential));
  }
}

// Drops what it cannot decrypt, so that protected text is not sent to the cloud as if it were the
// credential; the connector then counts as having none. failed is only ever set to true, so one
// variable can gather the result for several credentials.
std::optional<std::string> Store::DecryptOrReset(const std::optional<std::string>& stored,
                                                 std::string_view field, bool& failed) {
  if (!stored || IsUnprotectedMarker(*stored)) return stored;
  auto blob = Base64Decode(*stored);
  if (!blob) {
    logger_.Warn("Decryption failed, resetting credential",
                 {{"field", std::string(field)}, {"error", blob.error().Wrap("invalid base64")}});
    failed = true;
    return std::nullopt;
  }
  auto plain = protector_->Unprotect(*blob);
  if (!plain) {
    logger_.Warn("Decryption failed, resetting credential",
                 {{"field", std::string(field)},
                  {"error", plain.error().Wrap(std::string(platform::MachineDataProtectionNames().unprotect) +
                                               " failed")}});
    failed = true;
    return std::nullopt;
  }
  return *plain;
}

// Anything that is not Base64, or that is but cannot be unprotected, is returned as it stands: it
// may be a secret an administrator typed in clear.
std::optional<std::string> Store::DecryptOrPlain(const std::optional<std::string>& stored) {
  if (!stored || IsUnprotectedMarker(*stored)) return stored;
  auto blob = Base64Decode(*stored);
  if (!blob) return stored;
  auto plain = protector_->Unprotect(*blob);
  return plain ? std::optional<std::string>(*plain) : stored;
}

// On failure it gives nothing rather than the text it got, so a secret that could not be protected
// does not reach the disk in clear.
std::optional<std::string> Store::EncryptForFile(const std::optional<std::string>& plain,
                                                 std::string_view field, bool log_failure) {
  if (!plain || IsUnprotectedMarker(*plain)) return plain;
  auto blob = protector_->Protect(*plain);
  if (!blob) {
    if (log_failure) {
      logger_.Error("Failed to encrypt " + std::string(field),
                    {{"error", blob.error().Wrap(std::string(platform::MachineDataProtectionNames().protect) +
                                                 " failed")}});
    }
    return std::nullopt;
  }
  return Base64Encode(*blob);
}

// Writes config.json first and the administrators' files only if one of their settings has
// changed. Failures are logged and not returned, so a setter's caller does not learn of them.
void Store::SaveLocked() {
  logger_.Debug("[CONFIG SAVE] Preparing to save", {{"path", path_}});
  ConnectorConfig on_disk = config_;
  // config.json is the connector users' to read: the administrators' secrets stay in their own file.
  const ConnectorConfig empty = DefaultConfig(api_base_url_, config_.connector_id);
  // Done on the copy before protection, so these secrets are not in config.json even in protected
  // form.
  for (const Setting& setting : Settings()) {
    if (IsAdministratorsSecret(setting)) CopySetting(setting, on_disk, empty);
  }
  ProtectSecrets(on_disk, /*administrators_only=*/false);

  const std::string text = ConnectorConfigFileText(on_disk);
  logger_.Debug("[CONFIG SAVE] Writing config", {{"size", text.size()}});
  // Written through a temporary file and a rename: the app, the service and the updater all
  // read this file without a lock, and none of them may ever see half of it.
  if (Status written = platform::ReplaceFileAtomically(path_, text, platform::FileAccess::kGroup); !written) {
    logger_.Error("Failed to write config file", {{"error", written.error()}, {"path", path_}});
    return;
  }
  // Only after a successful write. Following a failed one, base_ must still show the difference,
  // or the next save would take the change for something already stored.
  base_ = config_;
  // A secret an earlier release left in the everyone-readable settings file moves at the first save an
  // administrator makes.
  const bool admin_changed =
      (legacy_admin_secret_ && RunByAdministrator()) ||
      std::any_of(Settings().begin(), Settings().end(), [&](const Setting& setting) {
        // The comparison is with what the administrators' files last gave, so a process that
        // changed none of their settings does not try to write there, which it may have no right
        // to do.
        return ForAdministrators(setting) && !SameSetting(setting, config_, admin_values_);
      });
  if (admin_changed) {
    if (Status written = WriteAdministratorsSettings(config_); !written) {
      logger_.Error("Failed to write the administrators' settings",
                    {{"path", admin_path_}, {"error", written.error()}});
      return;
    }
    admin_values_ = config_;
  }
  logger_.Debug("[CONFIG SAVE] Success", {{"path", path_}});
}

// The change is made before the file is reread, so that it shows up as a difference from base_ and
// survives the merge. The callback runs with mutex_ held and must not call the store's own
// methods, which would lock it again.
template <typename Change>
void Store::Update(Change change) {
  std::unique_lock lock(mutex_);
  change(config_);
  SaveChangesLocked();
}

// The plain auto return type makes a copy, so no caller keeps a reference into config_ after the
// lock is released.
template <typename ReadFn>
auto Store::Read(ReadFn read) const {
  std::shared_lock lock(mutex_);
  return read(config_);
}

// A change whose save failed is discarded here along with the rest of the record in memory.
void Store::Reload() {
  std::unique_lock lock(mutex_);
  LoadLocked();
  logger_.Debug("Config reloaded from file");
}

ConnectorConfig Store::GetAll() const {
  return Read([](const ConnectorConfig& c) { return c; });
}

// All members go in under one lock and one save. Those that are unknown or of the wrong type are
// passed over, and the caller is not told which.
void Store::SetAll(const nlohmann::json& values) {
  Update([&](ConnectorConfig& c) { MergeConfigValues(c, values); });
  logger_.Info("Config bulk updated");
}

std::string Store::GetTallyHost() const {
  return Read([](const auto& c) { return c.tally_host; });
}
int64_t Store::GetTallyPort() const {
  return Read([](const auto& c) { return c.tally_port; });
}
std::string Store::GetAPIBaseURL() const {
  return Read([](const auto& c) { return c.api_base_url; });
}
bool Store::GetAutoSync() const {
  return Read([](const auto& c) { return c.auto_sync; });
}
int64_t Store::GetSyncIntervalMinutes() const {
  return Read([](const auto& c) { return c.sync_interval_minutes; });
}
// The table's default is looked up once, at the first call. A stored 0 or negative number gives
// that default; a stored 12 gives 12. The record itself keeps its 0.
int64_t Store::GetFullReadHours() const {
  static const int64_t kDefault = IntegerDefault("fullReadHours");
  return Read([](const auto& c) { return c.full_read_hours > 0 ? c.full_read_hours : kDefault; });
}
int64_t Store::GetVoucherAnswerTarget() const {
  static const int64_t kDefault = IntegerDefault("voucherAnswerTarget");
  return Read([](const auto& c) { return c.voucher_answer_target > 0 ? c.voucher_answer_target : kDefault; });
}
std::string Store::GetConnectorID() const {
  return Read([](const auto& c) { return c.connector_id; });
}
std::string Store::GetLastSyncAt() const {
  return Read([](const auto& c) { return c.last_sync_at.value_or(""); });
}
void Store::SetLastSyncAt(std::optional<std::string> value) {
  Update([&](auto& c) { c.last_sync_at = std::move(value); });
}
std::string Store::GetLastSyncStatus() const {
  return Read([](const auto& c) { return c.last_sync_status; });
}
void Store::SetLastSyncStatus(std::string value) {
  Update([&](auto& c) { c.last_sync_status = std::move(value); });
}
std::string Store::GetDiagnosticLoggingUntil() const {
  return Read([](const auto& c) { return c.diagnostic_logging_until; });
}
std::string Store::GetFingerprint() const {
  return Read([](const auto& c) { return c.fingerprint.value_or(""); });
}
void Store::SetFingerprint(std::optional<std::string> value) {
  Update([&](auto& c) { c.fingerprint = std::move(value); });
}
std::string Store::GetAPIKey() const {
  return Read([](const auto& c) { return c.api_key.value_or(""); });
}
void Store::SetAPIKey(std::optional<std::string> value) {
  Update([&](auto& c) { c.api_key = std::move(value); });
}
std::string Store::GetAPISecret() const {
  return Read([](const auto& c) { return c.api_secret.value_or(""); });
}
void Store::SetAPISecret(std::optional<std::string> value) {
  Update([&](auto& c) { c.api_secret = std::move(value); });
}

void Store::SetConnectorCredentials(std::string connector_id, std::string api_key, std::string api_secret) {
  // Copied first because the callback moves connector_id away. The key and the secret are not
  // logged.
  const std::string logged_id = connector_id;
  // One update for the three, so no reader sees the new ID with the old secret and the file does
  // not hold such a mix either.
  Update([&](auto& c) {
    c.connector_id = std::move(connector_id);
    c.api_key = std::move(api_key);
    c.api_secret = std::move(api_secret);
  });
  logger_.Info("Connector credentials saved", {{"connectorId", logged_id}});
}

// The secret alone decides. One that could not be decrypted on this machine was reset at load, so
// the connector then reads as unpaired.
bool Store::IsPaired() const {
  return Read([](const auto& c) { return c.api_secret.has_value() && !c.api_secret->empty(); });
}

// Looks the company up without adding it, as the record is const and the lock shared. An unknown
// company has not had its first sync.
bool Store::IsInitialSyncComplete(const std::string& company_id) const {
  return Read([&](const auto& c) {
    const auto found = c.companies.find(company_id);
    return found != c.companies.end() && found->second.initial_sync_complete;
  });
}

void Store::SetInitialSyncComplete(const std::string& company_id) {
  // Indexing adds a company not seen before with zero values. Since the merge goes inside each
  // company, another program's change to a different field of the same one is kept.
  Update([&](auto& c) { c.companies[company_id].initial_sync_complete = true; });
  logger_.Info("Initial sync marked complete", {{"company", company_id}});
}

std::string Store::GetCompanyLastSyncAt(const std::string& company_id) const {
  return Read([&](const auto& c) {
    const auto found = c.companies.find(company_id);
    return found == c.companies.end() ? std::string() : found->second.last_sync_at;
  });
}
void Store::SetCompanyLastSyncAt(const std::string& company_id, std::string value) {
  Update([&](auto& c) { c.companies[company_id].last_sync_at = std::move(value); });
}
// 0 for an unknown company, the same as for one whose number was never set.
int64_t Store::GetCompanyLastVoucherAlterID(const std::string& company_id) const {
  return Read([&](const auto& c) {
    const auto found = c.companies.find(company_id);
    return found == c.companies.end() ? int64_t{0} : found->second.last_voucher_alter_id;
  });
}
void Store::SetCompanyLastVoucherAlterID(const std::string& company_id, int64_t value) {
  // Stored as given, even when lower than the number already there, so a caller can also set it
  // back.
  Update([&](auto& c) { c.companies[company_id].last_voucher_alter_id = value; });
}
int64_t Store::GetCompanyLastLedgerAlterID(const std::string& company_id) const {
  return Read([&](const auto& c) {
    const auto found = c.companies.find(company_id);
    return found == c.companies.end() ? int64_t{0} : found->second.last_ledger_alter_id;
  });
}
void Store::SetCompanyLastLedgerAlterID(const std::string& company_id, int64_t value) {
  Update([&](auto& c) { c.companies[company_id].last_ledger_alter_id = value; });
}

std::string Store::GetCachedCompanyID(const std::string& tally_name) const {
  return Read([&](const auto& c) {
    const auto found = c.company_mappings.find(tally_name);
    return found == c.company_mappings.end() ? std::string() : found->second;
  });
}
void Store::SetCachedCompanyID(const std::string& tally_name, std::string company_id) {
  Update([&](auto& c) { c.company_mappings[tally_name] = std::move(company_id); });
}

// Several names give the same answer each time: the smallest after trimming. The map is ordered by
// untrimmed names, where " Zeta" comes before "Alpha" because of its space, so its first entry
// would not do. The result may differ from the map's key by that white space, so it may not be
// found by GetCachedCompanyID.
std::string Store::GetAnyCachedCompanyName() const {
  return Read([](const auto& c) {
    std::vector<std::string> names;
    for (const auto& [name, id] : c.company_mappings) {
      std::string trimmed = Trimmed(name);
      if (!trimmed.empty()) names.push_back(std::move(trimmed));
    }
    if (names.empty()) return std::string();
    return *std::min_element(names.begin(), names.end());
  });
}

}  // namespace brenvault
