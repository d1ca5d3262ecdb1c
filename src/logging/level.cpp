/*
 * Turns a numeric level into text by taking the nearest named level at or below it and appending
 * the distance.
 */
#include "logging/level.h"

namespace brenvault {

std::string LevelText(int level) {
  const auto named = [](const char* name, int distance) {
    return distance == 0 ? std::string(name)
                         : std::string(name) + (distance > 0 ? "+" : "") + std::to_string(distance);
  };
  // Levels under DEBUG land here too, with a negative distance that brings its own minus sign: -6
  // gives "DEBUG-2", -3 gives "DEBUG+1".
  if (level < static_cast<int>(Level::kInfo)) return named("DEBUG", level - static_cast<int>(Level::kDebug));
  if (level < static_cast<int>(Level::kWarn)) return named("INFO", level);
  if (level < static_cast<int>(Level::kError)) return named("WARN", level - static_cast<int>(Level::kWarn));
  return named("ERROR", level - static_cast<int>(Level::kError));
}

}  // namespace brenvault
