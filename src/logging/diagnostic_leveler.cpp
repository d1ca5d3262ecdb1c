/*
 * Switches the process between DEBUG and INFO by comparing the clock with one stored instant,
 * which SetUntil replaces under an exclusive lock while logging threads read it under a shared
 * one.
 */
#include "logging/diagnostic_leveler.h"

#include <mutex>

namespace brenvault {

int DiagnosticLeveler::CurrentLevel() const {
  std::shared_lock lock(mutex_);
  // The end is exclusive: at the instant itself the level is already INFO.
  if (until_ && now_() < *until_) return static_cast<int>(Level::kDebug);
  return static_cast<int>(Level::kInfo);
}

void DiagnosticLeveler::SetUntil(std::string_view text) {
  std::unique_lock lock(mutex_);
  const bool blank = text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
  until_ = blank ? std::nullopt : ParseRfc3339(text);
}

std::shared_ptr<DiagnosticLeveler> RuntimeLeveler() {
  static const auto leveler = std::make_shared<DiagnosticLeveler>();
  return leveler;
}

void ApplyDiagnosticLoggingUntil(std::string_view text) { RuntimeLeveler()->SetUntil(text); }

}  // namespace brenvault
