// The control channel's client: what the desktop app and brenvault-cli use to talk to the service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/connector_config.h"
#include "ipc/protocol.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace brenvault::ipc {

struct StatusRecord {
  bool is_running = false;
  std::optional<std::string> last_sync_at;
  std::string last_sync_status;
  std::optional<std::string> last_error;
  int64_t items_synced = 0;
};

struct TallyCompany {
  std::string name;
  std::string start_date;
  std::string end_date;
};

class Client {
 public:
  explicit Client(const Logger& logger, int port = kControlPort,
                  std::shared_ptr<net::HttpClient> http = nullptr);

  // The decoded answer; an "ERROR" answer comes back as an error whose text is its message.
  [[nodiscard]] Result<nlohmann::json> Send(const Request& request);
  [[nodiscard]] Result<StatusRecord> GetStatus();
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
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace brenvault::ipc
