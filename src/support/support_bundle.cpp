/*
 * Builds the contents of a support bundle in memory as a list of archive entries. The values of
 * the secret settings are read first from the full configuration; a copy is then stripped of them
 * for config.json, and the collected values are replaced wherever they turn up in the gathered
 * texts. A file that can't be read becomes a short note in its own place, so one failure doesn't
 * cost support the rest. The clock value in the sources is used throughout, which keeps the folder
 * name, the entry times and the log cutoff in agreement.
 */
#include "support/support_bundle.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "config/settings_table.h"
#include "core/build_info.h"
#include "platform/files.h"
#include "platform/machine_identity.h"
#include "platform/paths.h"

namespace brenvault::support {
namespace {

// A day of diagnostic logging of a huge company stays below this; anything larger is not ours.
constexpr uint64_t kMaxLogFileBytes = uint64_t{512} << 20;
// 1 MiB, the limit for updater.json.
constexpr uint64_t kMaxSmallFileBytes = uint64_t{1} << 20;
constexpr std::string_view kRemoved = "[removed]";

// Looks the values up in the configuration's own JSON text, by the keys of the settings table, so
// a setting newly marked secret there is covered here without a change.
std::vector<std::string> SecretValues(const ConnectorConfig& config) {
  const nlohmann::json file = nlohmann::json::parse(ConnectorConfigFileText(config), nullptr, false);
  std::vector<std::string> values;
  for (const Setting& setting : Settings()) {
    const auto value = file.find(std::string(setting.key));
    // Too short a value would blot out ordinary words; no issued secret is that short.
    if (setting.secret && value != file.end() && value->is_string() &&
        value->get_ref<const std::string&>().size() >= 8) {
      values.push_back(value->get<std::string>());
    }
  }
  return values;
}

// The search resumes behind the inserted marker, not inside it. With "key=abcdefgh" and the secret
// "abcdefgh", the match at 4 is replaced and the search goes on at 13. Starting again at 4 would
// never end for a secret that is itself part of the marker, such as "removed]".
std::string Blotted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRemoved.size())) {
      text.replace(at, secret.size(), kRemoved);
    }
  }
  return text;
}

// Files in folders other accounts may write to are read only as state files: never through a link.
std::string FileOrNote(const std::string& path, uint64_t max_bytes) {
  auto read = platform::ReadStateFile(path, max_bytes);
  if (read) return std::move(*read);
  return "(not included: " + read.error().Text() + ")\n";
}

std::string VersionsText(const BundleSources& sources) {
  std::string text = "support command: " + std::string(kConnectorVersion) + "\n";
  const bool package = platform::PathExists(sources.install_folder + "/installed-by-package");
  text += "installed by: " +
          std::string(package ? "the Debian package" : "the connector's installer or updater") + "\n";
  // A missing versions folder just leaves the list empty; another listing error is put in brackets
  // on the same line.
  text += "kept versions:";
  auto kept = platform::ListFolder(sources.install_folder + "/versions");
  if (kept) {
    for (const platform::FolderEntry& entry : *kept) {
      if (entry.is_folder) text += " " + entry.name;
    }
  }
  text += kept || kept.error().Is(ErrorCode::kNotFound) ? "\n" : " (" + kept.error().Text() + ")\n";
  return text;
}

// The processor count may be 0, the standard library's answer when it can't tell.
std::string MachineText(const BundleSources& sources) {
  return "system: " + std::string(platform::PlatformName()) + "\n" + "host name: " + platform::HostName() +
         "\n" + "processors: " + std::to_string(std::thread::hardware_concurrency()) + "\n" +
         "compiler: " + kCompilerVersion + "\n" + "data folder: " + sources.data_dir + "\n" +
         "install folder: " + sources.install_folder + "\n" +
         "bundle made: " + FormatUtcSeconds(sources.now) + "\n";
}

void AddLogs(const BundleSources& sources, const std::string& folder, std::vector<ArchiveEntry>& entries,
             const std::vector<std::string>& secrets) {
  const std::string logs = sources.data_dir + "/logs";
  auto listed = platform::ListFolder(logs);
  if (!listed) {
    entries.push_back({folder + "logs/NOT-INCLUDED.txt", listed.error().Text() + "\n", sources.now});
    return;
  }
  // With 7 days, a log last written exactly 7 days ago still goes in. The time of the last write
  // counts, so a long-running log stays in whole, older lines included.
  const SystemTime oldest = sources.now - sources.log_days;
  for (const platform::FolderEntry& entry : *listed) {
    if (entry.is_folder || !entry.name.ends_with(".log") || entry.modified < oldest) continue;
    entries.push_back({folder + "logs/" + entry.name,
                       Blotted(FileOrNote(logs + "/" + entry.name, kMaxLogFileBytes), secrets),
                       entry.modified});
  }
}

}  // namespace

std::vector<ArchiveEntry> CollectSupportFiles(const BundleSources& sources) {
  // Must come from the untouched configuration: after RemoveSecrets there would be no values left
  // to look for.
  const std::vector<std::string> secrets = SecretValues(sources.config);
  const std::string folder = "brenvault-support-" + CompactUtcStamp(sources.now) + "/";
  ConnectorConfig settings = sources.config;
  RemoveSecrets(settings);

  std::vector<ArchiveEntry> entries;
  const auto add = [&](const std::string& name, const std::string& bytes) {
    entries.push_back({folder + name, Blotted(bytes, secrets), sources.now});
  };
  add("config.json", ConnectorConfigFileText(settings));
  add("updater.json", FileOrNote(sources.install_folder + "/updater.json", kMaxSmallFileBytes));
  add("versions.txt", VersionsText(sources));
  add("machine.txt", MachineText(sources));
  add("service-status.json", sources.service_status);
  AddLogs(sources, folder, entries, secrets);
  return entries;
}

// Gives the same stem as the folder inside the archive when both are made from the same time.
std::string DefaultBundleName(SystemTime now) {
  return "brenvault-support-" + CompactUtcStamp(now) + "." + NativeArchiveExtension();
}

}  // namespace brenvault::support
