// Log levels: DEBUG -4, INFO 0, WARN 4, ERROR 8, and levels in between.
#pragma once

#include <memory>
#include <string>

namespace brenvault {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "INFO", or "INFO+2" for a level between two named ones.
std::string LevelText(int level);

// Where a logger reads its minimum level from, anew for every record.
class LevelSource {
 public:
  virtual ~LevelSource() = default;
  [[nodiscard]] virtual int CurrentLevel() const = 0;
};

class FixedLevel final : public LevelSource {
 public:
  explicit FixedLevel(Level level) : level_(static_cast<int>(level)) {}
  [[nodiscard]] int CurrentLevel() const override { return level_; }

 private:
  int level_;
};

}  // namespace brenvault
