/*
 * Counts the log lines of each kind in one-second windows under a lock, and shortens outside text
 * before it is logged.
 */
#include "logging/log_budget.h"

namespace brenvault {

bool LogBudget::Take(std::string_view kind, TimePoint now, int64_t& dropped) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(kind);
  if (found == windows_.end()) {
    // Forgets every kind at once, pending dropped counts included.
    if (windows_.size() >= kMaxKinds) windows_.clear();
    found = windows_.emplace(std::string(kind), Window{now, 0, 0}).first;
  }
  Window& window = found->second;
  if (now - window.started >= std::chrono::seconds(1)) {
    // Only the written count starts over: with 5 a second, 8 lines in one second leave 3 dropped,
    // which the next line let through reports and clears.
    window.started = now;
    window.written = 0;
  }
  if (window.written >= per_second_) {
    ++window.dropped;
    return false;
  }
  ++window.written;
  dropped = window.dropped;
  window.dropped = 0;
  return true;
}

std::string LogExcerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Never half a character: back off to the start of the one the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace brenvault
