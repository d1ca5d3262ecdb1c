/*
 * Reads and writes the updater's state as JSON. Both loaders read the file and hand its text to
 * one parser, which also fills in a usable version and channel; they differ in what happens when
 * that parser refuses the text. Saving writes the fields back in a form the parser accepts, with
 * the default SystemTime standing for "not yet" on both sides.
 */
#include "update/updater_config.h"

#include "core/build_info.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "platform/files.h"

namespace brenvault::update {
namespace {

// Go's zero time, which is what the file holds until the daily check has run.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// An empty value and the zero time both come back as SystemTime{}, which InstantText turns into
// the zero time again, so "not yet" survives a load and a save. Other text that is not a date-time
// fails the whole load, with the key named in the error.
Result<SystemTime> ReadInstant(const nlohmann::json& object, const char* key) {
  std::string text;
  if (Status read = FieldReader(object).Text(key, text).Done(); !read) return read.error();
  if (text.empty() || text == kZeroTime) return SystemTime{};
  const auto instant = ParseRfc3339(text);
  if (!instant) return Error(std::string(key) + " " + text + " is not an RFC 3339 date-time");
  return *instant;
}

std::string InstantText(SystemTime instant) {
  return instant == SystemTime{} ? std::string(kZeroTime) : FormatLocalPrecise(instant);
}

Result<UpdaterConfig> ParseUpdaterConfig(const std::string& text) {
  UpdaterConfig config;
  auto parsed = ParseJsonBody(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("updater state is not a JSON object");
  // The struct starts out with "stable"; it is cleared so that the value read decides, and an
  // empty result is filled in again below.
  config.channel.clear();
  Status read = FieldReader(*parsed)
                    .Text("current_version", config.current_version)
                    .Text("channel", config.channel)
                    .Text("update_base_url", config.update_base_url)
                    .Text("available_version", config.available_version)
                    .Text("failed_version", config.failed_version)
                    .Text("signed_by", config.signed_by)
                    .Text("refused_release", config.refused_release)
                    .Done();
  if (!read) return read.error();
  auto last_check = ReadInstant(*parsed, "last_check");
  if (!last_check) return last_check.error();
  auto last_safety_check = ReadInstant(*parsed, "last_safety_check");
  if (!last_safety_check) return last_safety_check.error();
  config.last_check = *last_check;
  config.last_safety_check = *last_safety_check;
  // "0.0.0" counts as no version at all. Left in place it would rank below nearly every release
  // when versions are compared.
  if (config.current_version.empty() || config.current_version == "0.0.0") {
    config.current_version = kConnectorVersion;
  }
  if (config.channel.empty()) config.channel = "stable";
  return config;
}

UpdaterConfig Defaults(SystemTime now) {
  UpdaterConfig config;
  config.current_version = kConnectorVersion;
  // A fresh state counts as just checked, while `last_safety_check` keeps the zero time.
  config.last_check = now;
  return config;
}

}  // namespace

Result<UpdaterConfig> LoadUpdaterConfig(const std::string& path, SystemTime now) {
  auto text = platform::ReadStateFile(path, kMaxUpdaterFileBytes);
  // A missing file is the one read failure that gives defaults; any other is passed on, so an
  // unreadable file is not mistaken for a new installation.
  if (!text && text.error().Is(ErrorCode::kNotFound)) return Defaults(now);
  if (!text) return text.error();
  return ParseUpdaterConfig(*text);
}

Result<UpdaterConfig> LoadUpdaterConfigRepairing(const std::string& path, SystemTime now,
                                                 const Logger& logger) {
  auto text = platform::ReadStateFile(path, kMaxUpdaterFileBytes);
  if (!text && text.error().Is(ErrorCode::kNotFound)) return Defaults(now);
  if (!text) return text.error();
  auto config = ParseUpdaterConfig(*text);
  if (config) return config;
  // The copy is made from the text already in memory, so it holds exactly what the parser refused.
  // The original stays where it is until something saves over it.
  const std::string copy = path + ".corrupt-" + CompactUtcStamp(now);
  logger.Warn("Updater state unreadable; starting from defaults",
              {{"path", path}, {"error", config.error()}, {"copy", copy}});
  // Failing to keep the copy is logged and goes no further, since the caller can still work with
  // the defaults.
  if (Status kept = platform::ReplaceFileAtomically(copy, *text, platform::FileAccess::kShared); !kept) {
    logger.Warn("Could not keep a copy of the updater state", {{"error", kept.error()}});
  }
  return Defaults(now);
}

Status SaveUpdaterConfig(const std::string& path, const UpdaterConfig& config) {
  JsonWriter writer(JsonStyle{.indent = true});
  writer.BeginObject()
      .Member("current_version", config.current_version)
      .Member("last_check", InstantText(config.last_check))
      .Member("last_safety_check", InstantText(config.last_safety_check))
      .Member("channel", config.channel);
  // Optional fields are left out when empty; an absent key loads as an empty string, so nothing is
  // lost.
  if (!config.update_base_url.empty()) writer.Member("update_base_url", config.update_base_url);
  if (!config.available_version.empty()) writer.Member("available_version", config.available_version);
  if (!config.failed_version.empty()) writer.Member("failed_version", config.failed_version);
  if (!config.signed_by.empty()) writer.Member("signed_by", config.signed_by);
  if (!config.refused_release.empty()) writer.Member("refused_release", config.refused_release);
  writer.EndObject();
  auto text = std::move(writer).Finish();
  // An encoding failure returns before the file is touched, which leaves the previous state in
  // place.
  if (!text) return text.error();
  // Replaced whole, so the service and the updater never read half a file.
  return platform::ReplaceFileAtomically(path, *text, platform::FileAccess::kShared);
}

}  // namespace brenvault::update
