// A state file's lines, read a piece at a time: large files (the voucher index, the known GUIDs) are
// read without their whole text in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault::sync {

// Hands each line (without its end) to `line`, the last one even when the file does not end it;
// `line` answers false to stop, and the answer is then false. `last_ended` says whether the file's
// last line had its end (true for an empty file).
[[nodiscard]] Result<bool> ForEachStateLine(const std::string& path, uint64_t max_bytes,
                                            const std::function<bool(std::string_view)>& line,
                                            bool& last_ended);

}  // namespace brenvault::sync
