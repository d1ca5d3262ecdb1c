// How long each stream's daily files are kept, and the sweep that deletes older ones.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time_text.h"

namespace brenvault {

struct RetentionPolicy {
  std::string stream;  // an empty stream never matches
  std::chrono::nanoseconds retention;
};

std::vector<RetentionPolicy> DefaultRetentionPolicies();

// Deletes expired "<stream>-YYYY-MM-DD.log" files of the listed streams in the logs folder.
[[nodiscard]] Status CleanupLogs(const std::vector<RetentionPolicy>& policies);
[[nodiscard]] Status CleanupLogsIn(const std::string& logs_dir, const std::vector<RetentionPolicy>& policies,
                                   SystemTime now);

// Whether a file name is a dated log of `stream` older than `retention` allows; any doubt keeps the file.
bool IsExpiredLog(const std::string& file_name, const std::string& stream, std::chrono::nanoseconds retention,
                  SystemTime now);

}  // namespace brenvault
