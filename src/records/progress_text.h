// A running sync's progress in words, for the console: which company of how many, what it is sending
// and, where Tally's counts give a total, the share done and the time left.
#pragma once

#include <cstdint>
#include <string>

#include "records/status_records.h"

namespace brenvault {

// "about 3 min left", "less than a minute left", "about 2 h 10 min left".
std::string TimeLeftText(int64_t seconds);

// "company 2 of 3 (Sharma Traders), vouchers: 41,200 of 100,000 (41%), about 3 min left".
std::string ProgressText(const SyncProgress& progress);

}  // namespace brenvault
