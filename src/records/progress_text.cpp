/*
 * Builds one console line from a SyncProgress, left to right: company, category, counts with a
 * percentage, time left. The company part always appears; the others depend on their fields, and
 * time left appears only after valid counts.
 */
#include "records/progress_text.h"

#include <map>
#include <string_view>

namespace brenvault {
namespace {

std::string CategoryWords(std::string_view category) {
  static const std::map<std::string_view, std::string_view> kWords = {
      {"stock", "stock items"},
      {"outstanding", "outstanding bills"},
      {"profitAndLoss", "profit and loss"},
      {"import", "waiting for the cloud's import"},
  };
  const auto found = kWords.find(category);
  // A category without an entry is shown as it stands, such as "vouchers".
  return std::string(found == kWords.end() ? category : found->second);
}

// 41200 -> "41,200": counts a person reads at a glance.
std::string Grouped(int64_t number) {
  const std::string digits = std::to_string(number);
  const size_t first = number < 0 ? 1 : 0;
  std::string grouped = digits.substr(0, first);
  for (size_t at = first; at < digits.size(); ++at) {
    // A comma goes where a multiple of three digits remains: in 41200, before the third digit. The
    // first test prevents a leading comma, as in 100000 or -123.
    if (at > first && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

}  // namespace

std::string TimeLeftText(int64_t seconds) {
  if (seconds < 60) return "less than a minute left";
  // Rounds to the nearest minute: 200 seconds gives 3, and 7800 gives 130, shown as 2 h 10 min.
  const int64_t minutes = (seconds + 30) / 60;
  if (minutes < 90) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

std::string ProgressText(const SyncProgress& progress) {
  std::string text = "company " + std::to_string(progress.company_index) + " of " +
                     std::to_string(progress.company_count) + " (" + progress.company + ")";
  if (!progress.category.empty()) text += ", " + CategoryWords(progress.category);
  // Rules out division by zero and shares above 100%. The percentage rounds down, so 100% appears
  // only when done equals total.
  if (progress.done && progress.total && *progress.total > 0 && *progress.done >= 0 &&
      *progress.done <= *progress.total) {
    text += ": " + Grouped(*progress.done) + " of " + Grouped(*progress.total) + " (" +
            std::to_string(*progress.done * 100 / *progress.total) + "%)";
    if (progress.seconds_left && *progress.seconds_left >= 0)
      text += ", " + TimeLeftText(*progress.seconds_left);
  }
  return text;
}

}  // namespace brenvault
