/*
 * Cuts a file into lines at '\n', carrying an unfinished tail into the next read, so memory
 * follows the longest line plus one piece.
 */
#include "sync/state_lines.h"

#include <vector>

#include "platform/files.h"

namespace brenvault::sync {

Result<bool> ForEachStateLine(const std::string& path, uint64_t max_bytes,
                              const std::function<bool(std::string_view)>& line, bool& last_ended) {
  auto file = platform::InputFile::OpenState(path, max_bytes);
  if (!file) return file.error();
  constexpr size_t kPiece = 1 << 20;
  std::vector<char> piece(kPiece);
  std::string carried;
  last_ended = true;
  for (;;) {
    auto got = file->Read(piece.data(), piece.size());
    if (!got) return got.error();
    if (*got == 0) break;
    carried.append(piece.data(), *got);
    size_t at = 0;
    for (size_t end = carried.find('\n'); end != std::string::npos; end = carried.find('\n', at)) {
      // The view points into carried, which changes below: a callback must copy what it keeps.
      if (!line(std::string_view(carried.data() + at, end - at))) return false;
      at = end + 1;
    }
    // Pieces "a\nb" and "c\n" give "a", then "bc".
    carried.erase(0, at);
  }
  if (carried.empty()) return true;
  // Set only here, so after an early stop or read error last_ended is still true.
  last_ended = false;
  return line(carried);
}

}  // namespace brenvault::sync
