// brenvault-cli verify: whether the cloud's copy of each company's vouchers is whole, month by month,
// from Tally's own counts, the connector's kept index and the cloud's baseline, side by side.
#pragma once

#include <string>
#include <vector>

namespace brenvault::cli {

int RunVerifyCommand(const std::vector<std::string>& args);

}  // namespace brenvault::cli
