// brenvault-cli support-bundle: one archive with what support needs, and no secret.
#pragma once

#include <string>
#include <vector>

namespace brenvault::cli {

int RunSupportBundleCommand(const std::vector<std::string>& args);

}  // namespace brenvault::cli
