// The control channel's client: what the desktop app and brenvault-cli use to talk to the service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/connector_config.h"
#include "ipc/protocol.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "records/status_records.h"

namespace brenvault::ipc {

class Client {
 public:
  // `http` is the program's client; the channel is never reached through a proxy. `key_path` is the
  // service's channel key (empty: "control.key" in the data folder), read at each request since the
  // service makes a new one whenever it starts.
  Client(const Logger& logger, std::shared_ptr<net::HttpClient> http, int port = kControlPort,
         std::string key_path = {});

  // The decoded answer; an "ERROR" answer comes back as an error whose text is its message.
  [[nodiscard]] Result<nlohmann::json> Send(const Request& request);
  [[nodiscard]] Result<SyncStatus> GetStatus();
  [[nodiscard]] bool IsAlive();
  [[nodiscard]] Status SyncNow();
  [[nodiscard]] Result<ConnectorConfig> GetConfig();
  [[nodiscard]] Status SetConfig(const nlohmann::json& payload);
  [[nodiscard]] Result<bool> TestTally();
  [[nodiscard]] Result<std::vector<TallyCompany>> GetTallyCompanies();
  [[nodiscard]] Status CheckUpdates();

 private:
  Logger logger_;
  int port_;
  std::string key_path_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace brenvault::ipc
