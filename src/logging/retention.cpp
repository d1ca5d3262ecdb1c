#include "logging/retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "config/data_paths.h"
#include "core/files.h"

namespace brenvault {
namespace {

constexpr std::string_view kLogSuffix = ".log";

const RetentionPolicy* MatchPolicy(const std::vector<RetentionPolicy>& policies, const std::string& name) {
  for (const RetentionPolicy& policy : policies) {
    if (!policy.stream.empty() && name.starts_with(policy.stream + "-")) return &policy;
  }
  return nullptr;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FolderEntry {
  std::string name;
  bool is_folder;
};

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return Error(std::string("open ") + path + ": " + std::strerror(errno));
  std::vector<FolderEntry> entries;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    const bool is_folder = lstat((path + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({name, is_folder});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

std::vector<RetentionPolicy> DefaultRetentionPolicies() {
  using std::chrono::hours;
  return {{"service", hours(72)}, {"app", hours(72)}, {"updater", hours(168)}, {"ipc-polling", hours(24)}};
}

bool IsExpiredLog(const std::string& file_name, const std::string& stream, std::chrono::nanoseconds retention,
                  SystemTime now) {
  const std::string prefix = stream + "-";
  if (!file_name.starts_with(prefix) || !file_name.ends_with(kLogSuffix) ||
      file_name.size() < prefix.size() + kLogSuffix.size()) {
    return false;
  }
  const auto date = ParseDate(std::string_view(file_name).substr(
      prefix.size(), file_name.size() - prefix.size() - kLogSuffix.size()));
  if (!date) return false;

  const auto day = std::chrono::hours(24);
  long long days_kept = retention.count() <= 0 ? 0 : (retention + day - std::chrono::nanoseconds(1)) / day;
  days_kept = std::max(days_kept, 1LL);
  const auto cutoff = std::chrono::sys_days(LocalDate(now)) - std::chrono::days(days_kept - 1);
  return std::chrono::sys_days(*date) < cutoff;
}

Status CleanupLogs(const std::vector<RetentionPolicy>& policies) {
  return CleanupLogsIn(GetLogsDir(), policies, std::chrono::system_clock::now());
}

Status CleanupLogsIn(const std::string& logs_dir, const std::vector<RetentionPolicy>& policies,
                     SystemTime now) {
  if (Status made = MakeDirectories(logs_dir, 0755); !made) return made.error().Wrap("create logs dir");
  auto entries = ListFolder(logs_dir);
  if (!entries) return entries.error().Wrap("read logs dir");

  std::optional<Error> first_error;
  for (const FolderEntry& entry : *entries) {
    if (entry.is_folder || !entry.name.ends_with(kLogSuffix)) continue;
    const RetentionPolicy* policy = MatchPolicy(policies, entry.name);
    if (policy == nullptr || !IsExpiredLog(entry.name, policy->stream, policy->retention, now)) continue;
    if (::unlink((logs_dir + "/" + entry.name).c_str()) != 0 && errno != ENOENT && !first_error) {
      first_error = Error(std::strerror(errno)).Wrap("remove " + entry.name);
    }
  }
  if (first_error) return *first_error;
  return Ok();
}

}  // namespace brenvault
