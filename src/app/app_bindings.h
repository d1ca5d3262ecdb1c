// What the desktop window's page (and the tray) can call: pairing and settings go straight to the
// shared config file and the cloud; everything that needs Tally or the sync engine goes to the
// service over the control channel.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/pairing.h"
#include "config/store.h"
#include "core/result.h"
#include "ipc/client.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace brenvault::app {

// The window operations the bindings reach through the shell once it runs.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows the window and raises it above the others (always-on-top set and cleared at once).
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Ends the shell's loop; the program then cleans up and exits.
  virtual void Quit() = 0;
};

struct SyncNowResult {
  bool triggered = false;
  std::string error;  // empty when triggered
};

struct AppOptions {
  StoreOptions store;
  int control_port = ipc::kControlPort;
};

class App {
 public:
  // The store, then the diagnostic window, the cloud client, the control client and pairing.
  App(const Logger& logger, const std::shared_ptr<net::HttpClient>& http, AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell calls this once its window exists; window operations before it do nothing.
  void Startup(WindowControl& window);

  void ShowWindow();
  void HideWindow();
  void Quit();
  // Re-reads the file, so values the service saved (last sync, cleared credentials) show.
  [[nodiscard]] ConnectorConfig GetConfig();
  [[nodiscard]] Status SaveConfig(const nlohmann::json& values);
  [[nodiscard]] bool IsPaired();
  [[nodiscard]] Result<api::InitConnectorResponse> InitPairing();
  [[nodiscard]] Result<api::PollStatusResponse> PollPairingStatus(const std::string& poll_token);
  // Forgets the credentials here only: neither the cloud nor the service is told.
  void Unpair();
  [[nodiscard]] Result<bool> TestTallyConnection();
  [[nodiscard]] SyncNowResult SyncNow();
  [[nodiscard]] Result<SyncStatus> GetSyncStatus();
  [[nodiscard]] Status CheckForUpdates();

  [[nodiscard]] ipc::Client& Control() { return control_; }
  [[nodiscard]] const Logger& logger() const { return logger_; }

 private:
  void ApplyDiagnosticWindow();

  std::atomic<WindowControl*> window_ = nullptr;
  Store store_;
  api::Client api_;
  ipc::Client control_;
  api::PairingService pairing_;
  Logger logger_;
};

// Runs the page's call of `name` with its arguments (a JSON array): the result as JSON text, or the
// text the page's promise is rejected with. Arguments of the wrong number or type are refused.
[[nodiscard]] Result<std::string> CallByName(App& app, std::string_view name,
                                             const nlohmann::json& arguments);

}  // namespace brenvault::app
