// Applying a pending update: download and verify both programs, stop the service, back up the
// installed version's programs, swap the program files, start the service and watch it settle, then
// record the new version; roll back when the swap or the start fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/scheduler.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "platform/service_manager.h"

namespace brenvault::update {

struct ApplyCollaborators {
  std::shared_ptr<net::HttpClient> http;  // plain downloads, no credentials
  // Reaches the service manager for the connector's service; called for each stop and start.
  std::function<Result<std::unique_ptr<platform::ServiceManagerClient>>()> connect_service;
  // Ends every running process of a program file name, in every session, forcibly.
  std::function<void(const std::string& file_name)> end_processes;
};

struct ApplyOptions {
  std::string install_folder;  // where the programs, the command and the state live
  std::string temp_folder;     // where the private download folder is made
  // Its time of day dates the records and checks the manifest's expiry; its waits pace the polls of
  // the service manager.
  std::shared_ptr<Scheduler> time = SystemScheduler();
  // The origin used when "updater.json" names none; empty: the cloud's production address.
  std::string default_update_base_url;
  const struct ReleaseTrust* trust = nullptr;  // null: the release keys built in
  std::chrono::milliseconds stop_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds stop_poll = std::chrono::seconds(1);
  // How long a started service must stay running before the start counts, and how often it is
  // looked at meanwhile.
  std::chrono::milliseconds settle_time = std::chrono::seconds(3);
  std::chrono::milliseconds start_poll = std::chrono::milliseconds(250);
  // A download that delivers less than this for that long is abandoned: nothing has been touched
  // yet, and the service must not wait on a stalled server.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
};

[[nodiscard]] Status ApplyUpdate(const Logger& logger, const ApplyCollaborators& collaborators,
                                 const ApplyOptions& options);

// "sha256:" and the lower-case hex digest of the file, compared exactly.
[[nodiscard]] Status VerifyChecksum(const std::string& path, const std::string& checksum);

// Stops the service and waits until it is stopped (a service that was stopped already is fine).
[[nodiscard]] Status StopService(const ApplyCollaborators& collaborators, const ApplyOptions& options);

}  // namespace brenvault::update
