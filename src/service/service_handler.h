// The service's answers to control requests: status, configuration, Tally checks, and starting a
// manual sync or update check in the background.
#pragma once

#include <memory>

#include "config/store.h"
#include "core/host_parts.h"
#include "core/task_runner.h"
#include "ipc_server/server.h"
#include "logging/logger.h"
#include "sync/sync_service.h"
#include "tally/client.h"

namespace brenvault {

class ServiceHandler final : public ipc::RequestHandler {
 public:
  ServiceHandler(sync::Service& sync, tally::Client& tally, Store& store,
                 std::shared_ptr<UpdateCheck> updates, const Logger& logger);
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  ipc::Response HandleRequest(const ipc::Request& request) override;

 private:
  sync::Service& sync_;
  tally::Client& tally_;
  Store& store_;
  std::shared_ptr<UpdateCheck> updates_;
  Logger logger_;
  // A manual sync and an update check at once, with room for a request that finds a sync running
  // and is skipped at once. Declared last: it waits for what runs before the rest goes.
  TaskRunner background_{4};
};

}  // namespace brenvault
