// What support needs to help, gathered into one archive without a single secret: the last days'
// logs, the settings without credentials, the updater's state, the versions, and facts about the
// machine and the service.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/connector_config.h"
#include "core/result.h"
#include "core/time_text.h"
#include "support/archive.h"

namespace brenvault::support {

struct BundleSources {
  std::string data_dir;
  std::string install_folder;
  // As the store holds it, credentials included: they are taken out here, and their values are
  // blotted out of every file that goes in, should one have reached a log.
  ConnectorConfig config;
  // The service's answer to a status request, or why there was none.
  std::string service_status;
  SystemTime now{};
  std::chrono::days log_days{7};
};

// The archive's files, all inside one folder named after the bundle's time.
[[nodiscard]] std::vector<ArchiveEntry> CollectSupportFiles(const BundleSources& sources);

// "brenvault-support-20261214T113723Z.tar.gz" (".zip" on Windows).
std::string DefaultBundleName(SystemTime now);

}  // namespace brenvault::support
