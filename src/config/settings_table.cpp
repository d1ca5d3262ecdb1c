/*
 * Holds the settings table and the operations driven by it. A row ties a JSON key to a pointer to
 * a member of ConnectorConfig, and std::visit turns that pointer into a typed write, comparison,
 * copy or reset, so a new row needs no new code when its field has one of the types in
 * SettingField. Setters check only the type of a JSON value; the range checks named by `valid` run
 * in CheckSettingChange, so SetSettingFromJson alone would store a port of 70000. The functions
 * keep no state of their own: they work on the table and on the records passed to them.
 */
#include "config/settings_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time_text.h"
#include "core/url.h"

namespace brenvault {
namespace {

using Json = nlohmann::json;
using C = ConnectorConfig;

// True for a number without a fraction between `low` and `high`, both included. `high` must not be
// negative, because it is cast to unsigned below.
bool IsWhole(const Json& value, int64_t low, int64_t high) {
  if (value.is_number_integer()) {
    // An unsigned value above the int64_t range would wrap when read as signed:
    // 18446744073709551615 would become -1 and pass for SetInteger, whose `low` is the smallest
    // int64_t.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high)) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 9000.0 counts as whole and 30.5 does not. NaN fails the first comparison because it is
    // unequal to itself; an infinity passes that one but fails the range.
    return std::trunc(number) == number && number >= static_cast<double>(low) &&
           number <= static_cast<double>(high);
  }
  return false;
}

// A host name or address: printable, no white space, no more than a DNS name holds.
bool IsHost(const Json& value) {
  if (!value.is_string()) return false;
  const auto& host = value.get_ref<const std::string&>();
  if (host.empty() || host.size() > 253) return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as if they were control characters. Refusing '/' and '@' keeps out a whole URL or a
  // user name before the host; colons pass, so an IPv6 address is accepted.
  return std::none_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '@';
  });
}

// The bounds of these four checks are repeated in words in the `expected` text of their rows,
// which is what the user reads in the error; change both together.
bool IsPort(const Json& value) { return IsWhole(value, 1, 65535); }
bool IsFullReadHours(const Json& value) { return IsWhole(value, 1, 168); }
bool IsVoucherAnswerTarget(const Json& value) { return IsWhole(value, 100, 100000); }
// The upper bound is seven days in minutes: 7 * 24 * 60 = 10080.
bool IsInterval(const Json& value) { return IsWhole(value, 1, 10080); }

bool IsInstantOrEmpty(const Json& value) {
  return value.is_string() &&
         (value.get_ref<const std::string&>().empty() || ParseRfc3339(value.get_ref<const std::string&>()));
}

// The scheme alone is not enough: the authority must also yield a host. An empty text is refused
// here; IsHttpURLOrEmpty is for rows where empty means "not set".
bool IsHttpURL(const Json& value) {
  if (!value.is_string()) return false;
  const auto url = ParseURL(value.get_ref<const std::string&>());
  return url && (url->scheme == "https" || url->scheme == "http") && !HostOf(url->authority).empty();
}

bool IsHttpURLOrEmpty(const Json& value) {
  return value.is_string() && (value.get_ref<const std::string&>().empty() || IsHttpURL(value));
}

// Short names for the rows below. A row that gives no `editor` gets kConnector from the struct,
// and MayChange then refuses it to everyone.
constexpr SettingEditor kAdministrator = SettingEditor::kAdministrator;
constexpr SettingEditor kUser = SettingEditor::kConnectorUser;

// clang-format off
const Setting kSettings[] = {
    {.key = "tallyHost", .field = &C::tally_host, .empty_keeps_default = true, .editor = kUser,
     .default_text = "\"127.0.0.1\"", .description = "host name or address of the Tally installation",
     .expected = "a host name or address", .valid = IsHost},
    {.key = "tallyPort", .field = &C::tally_port, .empty_keeps_default = true, .editor = kUser,
     .default_text = "9000", .description = "TCP port of Tally's XML interface",
     .expected = "a whole number from 1 to 65535", .valid = IsPort},
    {.key = "apiBaseUrl", .field = &C::api_base_url, .empty_keeps_default = true, .editor = kAdministrator,
     .default_text = "the cloud's address", .description = "base URL of the cloud API (tests, private clouds)",
     .expected = "an http or https URL", .valid = IsHttpURL},
    {.key = "authToken", .field = &C::auth_token, .secret = true, .log_name = "AuthToken", .default_text = "null",
     .description = "carried through; nothing reads or sets it"},
    {.key = "userId", .field = &C::user_id, .default_text = "null", .description = "carried through"},
    {.key = "userName", .field = &C::user_name, .default_text = "null", .description = "carried through"},
    {.key = "userPhone", .field = &C::user_phone, .default_text = "null", .description = "carried through"},
    {.key = "autoSync", .field = &C::auto_sync, .editor = kUser, .default_text = "true",
     .description = "whether the service syncs on a timer", .expected = "true or false"},
    {.key = "syncIntervalMinutes", .field = &C::sync_interval_minutes, .empty_keeps_default = true,
     .editor = kUser, .default_text = "30", .description = "minutes between automatic syncs",
     .expected = "a whole number of minutes from 1 to 10080", .valid = IsInterval},
    {.key = "connectorId", .field = &C::connector_id, .empty_keeps_default = true,
     .default_text = "host name and six characters", .description = "this connector's ID, set by pairing"},
    {.key = "lastSyncAt", .field = &C::last_sync_at, .default_text = "null",
     .description = "end of the last successful sync"},
    {.key = "lastSyncStatus", .field = &C::last_sync_status, .default_text = "\"never\"",
     .description = "\"never\", \"success\" or \"error\""},
    {.key = "diagnosticLoggingUntil", .field = &C::diagnostic_logging_until, .omit_when_empty = true,
     .editor = kUser, .default_text = "\"\"", .description = "debug logging is on until this instant",
     .expected = "an RFC 3339 date-time or an empty text", .valid = IsInstantOrEmpty},
    {.key = "fingerprint", .field = &C::fingerprint, .default_text = "null",
     .description = "device fingerprint recorded at pairing"},
    {.key = "apiKey", .field = &C::api_key, .secret = true, .credential = true, .log_name = "ApiKey", .default_text = "null",
     .description = "connector API key from pairing"},
    {.key = "apiSecret", .field = &C::api_secret, .secret = true, .credential = true, .log_name = "ApiSecret", .default_text = "null",
     .description = "connector API secret from pairing"},
    {.key = "companies", .field = &C::companies, .default_text = "{}", .description = "per-company sync state"},
    {.key = "companyMappings", .field = &C::company_mappings, .default_text = "{}",
     .description = "Tally company name to cloud company ID"},
    {.key = "s3Endpoint", .field = &C::s3_endpoint, .omit_when_empty = true, .editor = kAdministrator,
     .default_text = "\"\"", .description = "object-store endpoint", .expected = "an http or https URL or \"\"",
     .valid = IsHttpURLOrEmpty},
    {.key = "s3AccessKey", .field = &C::s3_access_key, .omit_when_empty = true, .editor = kAdministrator,
     .default_text = "\"\"", .description = "object-store access key ID"},
    {.key = "s3SecretKey", .field = &C::s3_secret_key, .omit_when_empty = true, .secret = true, .log_name = "S3SecretKey",
     .editor = kAdministrator, .default_text = "\"\"", .description = "object-store secret key"},
    {.key = "s3Bucket", .field = &C::s3_bucket, .omit_when_empty = true, .editor = kAdministrator,
     .default_text = "\"sync-dumps\"", .default_when_read = true, .description = "object-store bucket"},
    {.key = "s3UseSSL", .field = &C::s3_use_ssl, .editor = kAdministrator, .default_text = "false",
     .description = "whether the object store is reached over TLS", .expected = "true or false"},
    {.key = "fullReadHours", .field = &C::full_read_hours, .omit_when_empty = true, .editor = kAdministrator,
     .default_text = "24", .default_when_read = true,
     .description = "hours after which a company is read whole from Tally even when its change probe is quiet "
                    "(the longest a deletion Tally gives no sign of takes to reach the cloud)",
     .expected = "a whole number of hours from 1 to 168", .valid = IsFullReadHours},
    {.key = "voucherAnswerTarget", .field = &C::voucher_answer_target, .omit_when_empty = true,
     .editor = kAdministrator, .default_text = "4000", .default_when_read = true,
     .description = "vouchers the first sync aims to ask Tally for in one answer",
     .expected = "a whole number from 100 to 100000", .valid = IsVoucherAnswerTarget},
};
// clang-format on

bool SetText(std::string& field, const Json& value) {
  // A plain text has no absent state, so null counts as success and leaves the field as it was.
  // SetInteger and SetBool do the same.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

bool SetOptionalText(std::optional<std::string>& field, const Json& value) {
  // Here null is a value of its own: it makes the field absent, which differs from an empty text.
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

bool SetInteger(int64_t& field, const Json& value) {
  if (value.is_null()) return true;
  // The full int64_t range is given so that IsWhole refuses only fractions, non-numbers and
  // numbers too large for the field.
  if (!IsWhole(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())) return false;
  // 2^63 as a double passes the range test above but does not fit.
  if (value.is_number_float() && value.get<double>() >= 9223372036854775808.0) return false;
  // A JSON number written as 9000.0 arrives as a double and is stored as 9000. The checks above
  // must come first, since converting a double outside the range of int64_t is undefined
  // behaviour.
  field = value.is_number_float() ? static_cast<int64_t>(value.get<double>()) : value.get<int64_t>();
  return true;
}

bool SetBool(bool& field, const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_boolean()) return false;
  field = value.get<bool>();
  return true;
}

bool SetCompanyState(CompanyState& state, const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  // One bad member does not stop the others from being read, but the false result makes
  // SetMapEntries drop the whole entry. Unknown keys are ignored and do not count as errors.
  bool ok = true;
  for (const auto& [key, member] : value.items()) {
    if (key == "initialSyncComplete") ok &= SetBool(state.initial_sync_complete, member);
    if (key == "lastSyncAt") ok &= SetText(state.last_sync_at, member);
    if (key == "lastVoucherAlterId") ok &= SetInteger(state.last_voucher_alter_id, member);
    if (key == "lastLedgerAlterId") ok &= SetInteger(state.last_ledger_alter_id, member);
  }
  return ok;
}

// Entries named in `value` are added or replaced; a bad entry is skipped and reported.
template <typename Entry, typename SetEntry>
bool SetMapEntries(std::map<std::string, Entry>& field, const Json& value, SetEntry set_entry) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  bool ok = true;
  for (const auto& [key, member] : value.items()) {
    // Each entry starts from an empty one, not from the entry already in the map, so it is
    // replaced whole: {"c1": {"lastVoucherAlterId": 5}} sets the other members of c1 back to those
    // of a new CompanyState.
    Entry entry{};
    if (set_entry(entry, member)) {
      field[key] = std::move(entry);
    } else {
      ok = false;
    }
  }
  return ok;
}

// Visitor that picks the setter from the type of the member pointer. It has no catch-all overload,
// so adding a type to SettingField without a setter here fails to compile. It holds references and
// must not outlive the call it is made for.
struct FieldSetter {
  ConnectorConfig& config;
  const Json& value;
  bool operator()(std::string C::*f) const { return SetText(config.*f, value); }
  bool operator()(std::optional<std::string> C::*f) const { return SetOptionalText(config.*f, value); }
  bool operator()(int64_t C::*f) const { return SetInteger(config.*f, value); }
  bool operator()(bool C::*f) const { return SetBool(config.*f, value); }
  bool operator()(std::map<std::string, CompanyState> C::*f) const {
    return SetMapEntries(config.*f, value, SetCompanyState);
  }
  bool operator()(std::map<std::string, std::string> C::*f) const {
    return SetMapEntries(config.*f, value, SetText);
  }
};

struct SecretRemover {
  ConnectorConfig& config;
  void operator()(std::string C::*f) const { (config.*f).clear(); }
  void operator()(std::optional<std::string> C::*f) const { (config.*f).reset(); }
  // The overloads for texts win for their own types; numbers, booleans and maps land here and are
  // left alone.
  template <typename Other>
  void operator()(Other /*field*/) const {}
};

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, are
// compared as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance, ignoring the case of letters.
struct DefaultFiller {
  ConnectorConfig& config;
  const ConnectorConfig& defaults;
  void operator()(std::string C::*f) const {
    if ((config.*f).empty()) config.*f = defaults.*f;
  }
  // Zero stands for "not given": a tallyPort of 0 takes the port in `defaults`.
  void operator()(int64_t C::*f) const {
    if (config.*f == 0) config.*f = defaults.*f;
  }
  // Booleans, optional texts and maps are not filled: false, absent and no entries are values that
  // a file may really mean.
  template <typename Other>
  void operator()(Other /*field*/) const {}
};

// Counts the insertions, deletions and replacements that turn `a` into `b`, keeping one row of the
// usual table: after round i, row[j] is the distance from the first i characters of `a` to the
// first j of `b`. "tallyprt" and "tallyPort" give 1: the "o" is inserted, and "p" against "P"
// costs nothing.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] is about to be overwritten, but the next column needs its old value as the
      // diagonal.
      const size_t above = row[j];
      const bool same = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Lists the keys in table order, for the error a refused user sees.
std::string EditableKeys(SettingEditor editor) {
  std::string text;
  for (const Setting& setting : kSettings) {
    if (MayChange(editor, setting)) text.append(text.empty() ? "" : ", ").append(setting.key);
  }
  return text;
}

std::string NearestKey(std::string_view key) {
  std::string nearest;
  // Starts one above the largest distance accepted, which is 3 or a third of the key's length if
  // that is more: a key of 12 characters allows 4, so `best` starts at 5. With nothing that near
  // the result is empty, and on a tie the earlier row wins.
  size_t best = std::max<size_t>(3, key.size() / 3) + 1;
  for (const Setting& setting : kSettings) {
    const size_t distance = EditDistance(key, setting.key);
    if (distance < best) {
      best = distance;
      nearest = setting.key;
    }
  }
  return nearest;
}

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

// The match is exact, case included. The pointer goes into the static table and stays valid for
// the life of the program.
const Setting* FindSetting(std::string_view key) {
  for (const Setting& setting : kSettings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

std::string_view SettingTypeName(const Setting& setting) {
  // Indexed by the variant's alternative, so the names must stay in the order of the types in
  // SettingField.
  constexpr std::string_view kNames[] = {"text",    "optional text",         "integer",
                                         "boolean", "map of company states", "map of texts"};
  return kNames[setting.field.index()];
}

bool SetSettingFromJson(ConnectorConfig& config, const Setting& setting, const nlohmann::json& value) {
  return std::visit(FieldSetter{config, value}, setting.field);
}

nlohmann::json DefaultValue(const Setting& setting) {
  // The table holds JSON text: "30" parses to a number and "null" to null, while words such as
  // "the cloud's address" do not parse and give a discarded value, not an exception.
  return nlohmann::json::parse(setting.default_text, nullptr, /*allow_exceptions=*/false);
}

void ApplyConstantDefaults(ConnectorConfig& config) {
  for (const Setting& setting : kSettings) {
    const nlohmann::json value = DefaultValue(setting);
    // Rows marked default_when_read are passed over so that their fields stay empty and the file
    // leaves them out. A default of {} adds no entries and removes none, so maps already filled
    // keep what they hold.
    if (!setting.default_when_read && !value.is_discarded()) (void)SetSettingFromJson(config, setting, value);
  }
}

void FillEmptyFromDefaults(ConnectorConfig& config, const ConnectorConfig& defaults) {
  for (const Setting& setting : kSettings) {
    if (setting.empty_keeps_default) std::visit(DefaultFiller{config, defaults}, setting.field);
  }
}

void CopySetting(const Setting& setting, ConnectorConfig& to, const ConnectorConfig& from) {
  // Both sides use the same member pointer, so one generic lambda serves every field type;
  // SameSetting works the same way.
  std::visit([&](auto field) { to.*field = from.*field; }, setting.field);
}

bool SameSetting(const Setting& setting, const ConnectorConfig& a, const ConnectorConfig& b) {
  return std::visit([&](auto field) { return a.*field == b.*field; }, setting.field);
}

void RemoveSecrets(ConnectorConfig& config) {
  for (const Setting& setting : kSettings) {
    if (setting.secret) std::visit(SecretRemover{config}, setting.field);
  }
}

Status CheckSettingChange(SettingEditor editor, std::string_view key, const nlohmann::json& value) {
  const Setting* setting = FindSetting(key);
  if (setting == nullptr || !MayChange(editor, *setting)) {
    // A connector user gets one answer for unknown and forbidden keys alike, with the list of keys
    // that are allowed. An administrator is told which of the two it was.
    if (editor == SettingEditor::kConnectorUser) {
      return Error(
          "setting " + Quote(key) + " cannot be changed here (allowed: " + EditableKeys(editor) + ")",
          ErrorCode::kInvalidInput);
    }
    if (setting != nullptr) {
      return Error("setting " + Quote(key) + " is kept by the connector itself and cannot be set by hand",
                   ErrorCode::kInvalidInput);
    }
    const std::string nearest = NearestKey(key);
    return Error(
        "unknown setting " + Quote(key) + (nearest.empty() ? "" : "; did you mean " + Quote(nearest) + "?"),
        ErrorCode::kInvalidInput);
  }
  // A null changes nothing, as everywhere else a setting is merged.
  if (value.is_null()) return Ok();
  // The setter is tried on a throwaway record, which checks the type by the same rules as a real
  // write and leaves the caller's configuration alone.
  ConnectorConfig scratch;
  const bool typed = SetSettingFromJson(scratch, *setting, value);
  // The range is checked only once the type fits. A tallyPort of 70000 is a proper integer but
  // fails IsPort, and the error then quotes the row's `expected` text. A syncIntervalMinutes of 0
  // is refused too, although a 0 read from the file means the default.
  if (!typed || (setting->valid != nullptr && !setting->valid(value))) {
    return Error("setting " + std::string(key) + " must be " + ExpectedValue(*setting),
                 ErrorCode::kInvalidInput);
  }
  return Ok();
}

bool MayChange(SettingEditor editor, const Setting& setting) {
  // Tested first, so that even an administrator cannot set what the connector keeps itself.
  if (setting.editor == SettingEditor::kConnector) return false;
  return editor == SettingEditor::kAdministrator || setting.editor == SettingEditor::kConnectorUser;
}

std::string ExpectedValue(const Setting& setting) {
  // Rows such as s3Bucket give no words of their own and take any text, so they are described by
  // type: "a text".
  if (!setting.expected.empty()) return std::string(setting.expected);
  return "a " + std::string(SettingTypeName(setting));
}

}  // namespace brenvault
