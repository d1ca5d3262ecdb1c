// The process-wide level: DEBUG until the configured diagnostic instant, INFO otherwise.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/time_text.h"
#include "logging/level.h"

namespace brenvault {

class DiagnosticLeveler final : public LevelSource {
 public:
  explicit DiagnosticLeveler(Clock clock = SystemClock()) : now_(std::move(clock)) {}

  // Evaluated for every record, so the window closes by itself with no timer.
  [[nodiscard]] int CurrentLevel() const override;
  // Empty or blank text closes the window; an RFC 3339 instant opens it until then; anything else closes it.
  void SetUntil(std::string_view text);

 private:
  mutable std::shared_mutex mutex_;
  Clock now_;
  std::optional<SystemTime> until_;
};

// The one leveler of this process; every stream logger reads its level from it.
std::shared_ptr<DiagnosticLeveler> RuntimeLeveler();
void ApplyDiagnosticLoggingUntil(std::string_view text);

}  // namespace brenvault
