// The tray's menu and behaviour: show the window, start a sync, the service's state refreshed every
// five seconds, quit. The icon itself is the platform's; this class knows neither window nor service,
// only the callbacks and the status source it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"
#include "core/task_runner.h"
#include "desktop/tray_icon.h"
#include "logging/logger.h"

namespace brenvault::app {

class ServiceStatusChecker {
 public:
  virtual ~ServiceStatusChecker() = default;
  [[nodiscard]] virtual bool IsAlive() = 0;
};

struct TrayCallbacks {
  std::function<void()> on_show;
  std::function<void()> on_sync_now;
  std::function<void()> on_quit;
};

// Makes the platform's icon from the menu; a test passes a fake.
using TrayIconFactory =
    std::function<Result<std::unique_ptr<desktop::TrayIcon>>(std::vector<desktop::TrayMenuEntry>)>;

inline constexpr const char* kTrayTooltip = "Brenvault Connector - Tally Sync";
inline constexpr std::size_t kStatusEntry = 3;

class Tray {
 public:
  Tray(TrayCallbacks callbacks, ServiceStatusChecker* checker, const Logger& logger,
       std::chrono::milliseconds status_interval = std::chrono::seconds(5),
       std::shared_ptr<Scheduler> scheduler = SystemScheduler());
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // On the facility's thread once it can hold an icon: builds the menu and starts the status
  // refresh. A desktop without a tray gives an error; the app goes on without one.
  [[nodiscard]] Status OnReady(const TrayIconFactory& make_icon);
  // Removes the icon at once, and ends the clicks and the status refresh: true once they have
  // ended, false when one is still inside a callback or a status check after `wait` (the caller then
  // leaves without it).
  // Later calls do nothing and answer true.
  bool Quit(std::chrono::milliseconds wait = std::chrono::milliseconds::max());

  [[nodiscard]] static std::string StatusLabel(bool alive);

 private:
  enum class Click { kShow, kSyncNow, kQuit };
  std::vector<desktop::TrayMenuEntry> Menu();
  void Clicked(Click click);
  void Handle(Click click);
  void UpdateServiceStatus();

  TrayCallbacks callbacks_;
  ServiceStatusChecker* checker_;
  Logger logger_;
  std::chrono::milliseconds status_interval_;
  std::shared_ptr<Scheduler> scheduler_;

  std::mutex mutex_;  // the stop flag, the status check count and the icon's status entry
  std::condition_variable check_ended_;
  bool stopping_ = false;
  bool exited_ = false;
  int checks_running_ = 0;
  std::unique_ptr<desktop::TrayIcon> icon_;
  // Declared after what the clicks use, so it waits for a click in progress before they go.
  TaskRunner clicks_{1};
  Timer status_refresh_;
};

}  // namespace brenvault::app
