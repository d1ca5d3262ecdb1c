// A budget for lines whose number outsiders decide (refused connections, malformed requests): at most
// a few of each kind a second reach the log, and the first line after a second that dropped some says
// how many, so a flood costs a bounded log and still shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brenvault {

class LogBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LogBudget(int64_t per_second = 5) : per_second_(per_second) {}

  // Whether a line of `kind` may be written at `now`; when it may, `dropped` is how many of that kind
  // were held back since the last one written.
  [[nodiscard]] bool Take(std::string_view kind, TimePoint now, int64_t& dropped);

 private:
  struct Window {
    TimePoint started;
    int64_t written = 0;
    int64_t dropped = 0;
  };
  // Kinds are this program's own fixed texts; a few dozen at most.
  static constexpr size_t kMaxKinds = 64;

  std::mutex mutex_;
  int64_t per_second_;
  std::map<std::string, Window, std::less<>> windows_;
};

// A field taken from a request, cut for the log: its start and how long it was.
std::string LogExcerpt(std::string_view text, size_t limit = 64);

}  // namespace brenvault
