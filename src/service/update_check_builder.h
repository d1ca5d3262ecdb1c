// The update check and the cloud client it asks, built alike for the service's loop and the
// updater's daily check.
#pragma once

#include <memory>

#include "api/client.h"
#include "config/store.h"
#include "launcher/launcher.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "update/checker.h"

namespace brenvault {

struct UpdateCheckParts {
  std::unique_ptr<api::Client> cloud;  // the checker holds a reference: declared first
  std::shared_ptr<update::Checker> checker;
};

// Its cloud calls report on `logger` (the updater's). `launcher` brings the app up when the cloud
// finds the connector unpaired; null where the caller has no right to start it in a user's session.
// `store` must outlive the parts.
UpdateCheckParts BuildUpdateCheck(Store& store, const Logger& logger, std::shared_ptr<net::HttpClient> http,
                                  const std::shared_ptr<AppLauncher>& launcher);

}  // namespace brenvault
