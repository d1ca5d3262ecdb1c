/*
 * Pairs an update checker with a cloud client of its own, built first because the checker refers
 * to it; the client's heap address stays the same when the parts are moved.
 */
#include "service/update_check_builder.h"

#include "service/auth_policy.h"

namespace brenvault {

UpdateCheckParts BuildUpdateCheck(Store& store, const Logger& logger, std::shared_ptr<net::HttpClient> http,
                                  const std::shared_ptr<AppLauncher>& launcher) {
  UpdateCheckParts parts;
  parts.cloud = std::make_unique<api::Client>(store, logger, std::move(http),
                                              UnpairedServicePolicy(store, launcher, logger));
  parts.checker = std::make_shared<update::Checker>(*parts.cloud, logger);
  return parts;
}

}  // namespace brenvault
