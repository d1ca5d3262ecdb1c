// What the service does when a signed request finds it unpaired: after a 401 it forgets the API key
// and secret, and in both cases it brings the desktop app up so the user can pair again.
#pragma once

#include <memory>

#include "api/client.h"
#include "config/store.h"
#include "launcher/launcher.h"
#include "logging/logger.h"

namespace brenvault {

// `logger` is the cloud client's logger; the launcher reports on it.
api::AuthHooks UnpairedServicePolicy(Store& store, const std::shared_ptr<AppLauncher>& launcher,
                                     const Logger& logger);

}  // namespace brenvault
