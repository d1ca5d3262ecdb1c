/*
 * Builds the hooks for a cloud client that finds itself unpaired; they copy the launcher pointer
 * and the logger but hold the store by reference, so the store must outlive them.
 */
#include "service/auth_policy.h"

namespace brenvault {

api::AuthHooks UnpairedServicePolicy(Store& store, const std::shared_ptr<AppLauncher>& launcher,
                                     const Logger& logger) {
  const Logger api_logger = logger.With({{"component", "APIClient"}});
  api::AuthHooks hooks;
  hooks.on_missing_credentials = [launcher, api_logger] {
    if (launcher) (void)launcher->LaunchApp(api_logger);
  };
  hooks.on_unauthorized = [&store, launcher, api_logger] {
    store.SetAPIKey(std::nullopt);
    store.SetAPISecret(std::nullopt);
    if (launcher) (void)launcher->LaunchApp(api_logger);
  };
  return hooks;
}

}  // namespace brenvault
