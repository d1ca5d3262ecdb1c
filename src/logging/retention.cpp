/*
 * Sweeps a logs folder and deletes dated stream files whose day lies outside the stream's
 * retention. A sweep lists the folder, finds the policy for each .log name, then asks the date
 * check whether the file has expired. Names with no policy or no readable date stay.
 */
#include "logging/retention.h"

#include <algorithm>
#include <optional>

#include "platform/data_paths.h"
#include "platform/files.h"

namespace brenvault {
namespace {

constexpr std::string_view kLogSuffix = ".log";

const RetentionPolicy* MatchPolicy(const std::vector<RetentionPolicy>& policies, const std::string& name) {
  for (const RetentionPolicy& policy : policies) {
    // The added dash stops "app" from matching "application-...". The first match wins, so order
    // matters if one stream name plus a dash begins another.
    if (!policy.stream.empty() && name.starts_with(policy.stream + "-")) return &policy;
  }
  return nullptr;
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
  // Part days round up and at least one day is kept: 72 hours gives 3 days, 25 hours gives 2. With
  // 3 days on the 10th the cutoff is the 8th, so the 7th and earlier expire.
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
  if (Status made = platform::MakeDirectories(logs_dir, platform::FileAccess::kShared); !made)
    return made.error().Wrap("create logs dir");
  auto entries = platform::ListFolder(logs_dir);
  if (!entries) return entries.error().Wrap("read logs dir");

  std::optional<Error> first_error;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.is_folder || !entry.name.ends_with(kLogSuffix)) continue;
    const RetentionPolicy* policy = MatchPolicy(policies, entry.name);
    if (policy == nullptr || !IsExpiredLog(entry.name, policy->stream, policy->retention, now)) continue;
    Status removed = platform::RemoveFile(logs_dir + "/" + entry.name);
    // A file already gone counts as removed. Other failures don't stop the sweep; the first is
    // returned at the end.
    if (!removed && !removed.error().Is(ErrorCode::kNotFound) && !first_error) {
      first_error = removed.error().Wrap("remove " + entry.name);
    }
  }
  if (first_error) return *first_error;
  return Ok();
}

}  // namespace brenvault
