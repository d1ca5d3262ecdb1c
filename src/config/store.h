// The configuration store: "config.json" in the data folder, credentials protected on disk.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "config/connector_config.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "platform/data_protection.h"
#include "platform/files.h"

namespace brenvault {

struct StoreOptions {
  std::string data_dir;                                      // empty: GetDataDir()
  std::shared_ptr<const platform::DataProtector> protector;  // empty: this machine's
  std::string api_base_url;                                  // empty: the built-in default
  Clock clock;                                               // names of kept copies of bad files
  // The settings only administrators change; empty: "settings.json" in the administrators' folder, or
  // beside an explicit data folder ("<data_dir>-admin").
  std::string administrators_settings_path;
  // The service's store: when that file is missing (the first start after an upgrade), what
  // config.json names for those settings is not taken (connector users write config.json); the log
  // says, once per setting, what an administrator runs to keep a value.
  bool advise_on_earlier_settings = false;
};

// No operation reports an error to its caller: failures are logged and the store goes on with what it has.
class Store {
 public:
  explicit Store(const Logger& logger, StoreOptions options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const std::string& DataDir() const { return data_dir_; }
  [[nodiscard]] std::string LogsDir() const { return data_dir_ + "/logs"; }
  [[nodiscard]] const std::string& ConfigPath() const { return path_; }
  [[nodiscard]] const std::string& AdministratorsSettingsPath() const { return admin_path_; }
  // Whether the account running this process may change the administrators' settings: it can write
  // their folder. A connector user cannot, and its values for them in config.json are ignored.
  [[nodiscard]] bool RunByAdministrator() const;

  void Reload();
  [[nodiscard]] ConnectorConfig GetAll() const;
  void SetAll(const nlohmann::json& values);

  [[nodiscard]] std::string GetTallyHost() const;
  [[nodiscard]] int64_t GetTallyPort() const;
  [[nodiscard]] std::string GetAPIBaseURL() const;
  [[nodiscard]] bool GetAutoSync() const;
  [[nodiscard]] int64_t GetSyncIntervalMinutes() const;
  // The settings' values, or their defaults when unset (24 hours, 4,000 vouchers).
  [[nodiscard]] int64_t GetFullReadHours() const;
  [[nodiscard]] int64_t GetVoucherAnswerTarget() const;
  [[nodiscard]] std::string GetConnectorID() const;
  [[nodiscard]] std::string GetLastSyncAt() const;
  void SetLastSyncAt(std::optional<std::string> value);
  [[nodiscard]] std::string GetLastSyncStatus() const;
  void SetLastSyncStatus(std::string value);
  [[nodiscard]] std::string GetDiagnosticLoggingUntil() const;
  [[nodiscard]] std::string GetFingerprint() const;
  void SetFingerprint(std::optional<std::string> value);
  [[nodiscard]] std::string GetAPIKey() const;
  void SetAPIKey(std::optional<std::string> value);
  [[nodiscard]] std::string GetAPISecret() const;
  void SetAPISecret(std::optional<std::string> value);
  void SetConnectorCredentials(std::string connector_id, std::string api_key, std::string api_secret);
  [[nodiscard]] bool IsPaired() const;

  [[nodiscard]] bool IsInitialSyncComplete(const std::string& company_id) const;
  void SetInitialSyncComplete(const std::string& company_id);
  [[nodiscard]] std::string GetCompanyLastSyncAt(const std::string& company_id) const;
  void SetCompanyLastSyncAt(const std::string& company_id, std::string value);
  [[nodiscard]] int64_t GetCompanyLastVoucherAlterID(const std::string& company_id) const;
  void SetCompanyLastVoucherAlterID(const std::string& company_id, int64_t value);
  [[nodiscard]] int64_t GetCompanyLastLedgerAlterID(const std::string& company_id) const;
  void SetCompanyLastLedgerAlterID(const std::string& company_id, int64_t value);

  [[nodiscard]] std::string GetCachedCompanyID(const std::string& tally_name) const;
  void SetCachedCompanyID(const std::string& tally_name, std::string company_id);
  [[nodiscard]] std::string GetAnyCachedCompanyName() const;

 private:
  void LoadLocked();
  void SaveLocked();
  // Saves this process's changes, leaving what another process saved meanwhile as it is.
  void SaveChangesLocked();
  void MergeFileIntoChangesLocked();
  [[nodiscard]] Result<ConnectorConfig> ReadFileConfig(std::optional<std::string>& content);
  // Gives the administrators' rows of `file` (read from config.json) the values of their own file.
  void ApplyAdministratorsSettings(ConnectorConfig& file);
  [[nodiscard]] ConnectorConfig ReadAdministratorsSettings(const ConnectorConfig& file);
  // Logs, once per setting, what an administrator runs to keep a value config.json names.
  void AdviseOnEarlierSettings(const ConnectorConfig& file, const ConnectorConfig& defaults);
  [[nodiscard]] Status WriteAdministratorsSettings(const ConnectorConfig& values);
  // True the first time `topic` comes up in this process: such warnings are logged once, not at
  // every reload.
  bool FirstTime(const std::string& topic) { return warned_.insert(topic).second; }
  [[nodiscard]] std::optional<platform::FileLock> LockForWriting();
  void KeepCopyOfBadFile(const std::string& kind, const std::string& content, bool move_aside);
  // Every secret row of `config` (only the administrators' when `administrators_only`) turned back
  // from, or into, its protected form on disk. `credential_lost` is set when a credential could not be.
  void UnprotectSecrets(ConnectorConfig& config, bool administrators_only, bool& credential_lost);
  void ProtectSecrets(ConnectorConfig& config, bool administrators_only);
  std::optional<std::string> DecryptOrReset(const std::optional<std::string>& stored, std::string_view field,
                                            bool& failed);
  std::optional<std::string> DecryptOrPlain(const std::optional<std::string>& stored);
  std::optional<std::string> EncryptForFile(const std::optional<std::string>& plain, std::string_view field,
                                            bool log_failure);
  template <typename Change>
  void Update(Change change);
  template <typename ReadFn>
  auto Read(ReadFn read) const;

  mutable std::shared_mutex mutex_;
  Logger logger_;
  std::string data_dir_;
  std::string path_;
  std::string admin_path_;
  bool advise_on_earlier_ = false;
  // The administrators' settings file still holds a secret (written by an earlier release).
  bool legacy_admin_secret_ = false;
  std::string api_base_url_;
  std::shared_ptr<const platform::DataProtector> protector_;
  Clock clock_;
  ConnectorConfig config_;
  // The file as this process last read or wrote it: what differs from it in `config_` is this
  // process's own change.
  ConnectorConfig base_;
  // The administrators' settings as their file held them when last read or written.
  ConnectorConfig admin_values_;
  std::set<std::string> warned_;
};

// Whether the settings file at `path` can be read and parsed (a missing one can: the defaults apply).
// Programs run by hand check first, so a file they cannot use is reported, never replaced by a Store.
[[nodiscard]] Status CheckConfigFile(const std::string& path);

// "<host name>-" and six characters of A-Z0-9.
std::string GenerateConnectorID();

}  // namespace brenvault
