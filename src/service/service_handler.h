// The service's answers to control requests: status, configuration, Tally checks, and starting a
// manual sync or update check in the background.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "config/store.h"
#include "core/scheduler.h"
#include "ipc_server/server.h"
#include "logging/logger.h"
#include "service/components.h"
#include "sync/sync_service.h"
#include "tally/client.h"

namespace brenvault {

class ServiceHandler final : public ipc::RequestHandler {
 public:
  ServiceHandler(sync::Service& sync, tally::Client& tally, Store& store,
                 std::shared_ptr<UpdateCheck> updates, const Logger& logger,
                 std::shared_ptr<Scheduler> scheduler = SystemScheduler());
  // Waits for the background tasks it started.
  ~ServiceHandler() override;
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  ipc::Response HandleRequest(const ipc::Request& request) override;

 private:
  template <typename Task>
  void InBackground(Task task);

  sync::Service& sync_;
  tally::Client& tally_;
  Store& store_;
  std::shared_ptr<UpdateCheck> updates_;
  Logger logger_;
  std::shared_ptr<Scheduler> scheduler_;
  std::mutex tasks_mutex_;
  struct Task {
    Timer run;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

}  // namespace brenvault
