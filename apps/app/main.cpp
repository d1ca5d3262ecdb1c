// brenvault-app: the window and the tray. One instance per signed-in session; closing the window
// only hides it, and the program runs in the tray until Quit. The exit code is 0 in every case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_bindings.h"
#include "app/page_colour.h"
#include "app/tray.h"
#include "core/json_read.h"
#include "core/task_runner.h"
#include "desktop/tray_icon.h"
#include "desktop/window_shell.h"
#include "frontend_files.h"
#include "logging/diagnostic_leveler.h"
#include "logging/retention.h"
#include "logging/setup.h"
#include "net/http_client.h"
#include "platform/single_instance.h"

namespace brenvault {
namespace {

constexpr char kWindowTitle[] = "Brenvault Connector";
constexpr char kInstanceName[] = "BrenvaultConnectorAppInstance";
// Page calls run beside each other; a few threads are plenty for one window's buttons and timers.
constexpr std::size_t kCallThreads = 4;
// How long Quit lets running calls end before it leaves them.
constexpr std::chrono::milliseconds kQuitWait{750};

void PrintToStderr(const std::string& text) { static_cast<void>(std::fputs(text.c_str(), stderr)); }

LogStreamCloser SetupLogging() {
  if (Status cleaned = CleanupLogs(DefaultRetentionPolicies()); !cleaned) {
    PrintToStderr("Failed to clean old logs: " + cleaned.error().Text() + "\n");
  }
  auto closer = SetupDefaultLogger("app", RuntimeLeveler());
  if (!closer) {
    PrintToStderr("Failed to setup app logging: " + closer.error().Text() + "\n");
    return {};
  }
  return std::move(*closer);
}

// The guard, or nothing when it could not be made; ends the program when another instance runs.
std::optional<platform::SingleInstanceGuard> AcquireSingleInstance(const Logger& logger,
                                                                   bool& already_running) {
  auto guard = platform::SingleInstanceGuard::Acquire(kInstanceName);
  if (!guard) {
    logger.Warn("Single-instance guard failed; continuing without it", {{"error", guard.error().Text()}});
    return std::nullopt;
  }
  if (guard->already_running()) {
    logger.Info("App instance already running, requesting foreground window");
    static_cast<void>(desktop::FocusExistingWindow(kWindowTitle));
    already_running = true;
    return std::nullopt;
  }
  return std::move(*guard);
}

bool HasArgument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == wanted) return true;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
  }
  return false;
}

// Show raises too: always-on-top set and cleared at once lifts the window above the others.
class ShellWindowControl final : public app::WindowControl {
 public:
  explicit ShellWindowControl(desktop::WindowShell& shell) : shell_(shell) {}
  void Show() override {
    shell_.Show();
    shell_.SetAlwaysOnTop(true);
    shell_.SetAlwaysOnTop(false);
  }
  void Hide() override { shell_.Hide(); }
  void Quit() override { shell_.Quit(); }

 private:
  desktop::WindowShell& shell_;
};

class ControlChannelChecker final : public app::ServiceStatusChecker {
 public:
  explicit ControlChannelChecker(app::App& app) : app_(app) {}
  bool IsAlive() override { return app_.Control().IsAlive(); }

 private:
  app::App& app_;
};

desktop::WindowSettings WindowSettingsFor(bool hidden, const Logger& logger) {
  desktop::WindowSettings settings;
  settings.title = kWindowTitle;
  settings.width = 400;
  settings.height = 700;
  settings.min_width = 350;
  settings.min_height = 500;
  // The page's own colour, so the window's first frames (and the window without a web view) match it.
  const app::Colour page = app::PageBackground(app::FrontendFiles()).value_or(app::Colour{});
  settings.background_red = page.red;
  settings.background_green = page.green;
  settings.background_blue = page.blue;
  settings.background_alpha = 255;
  settings.start_hidden = hidden;
  settings.on_page_unavailable = [logger](const std::string& problem) {
    logger.Error("The window cannot show the page; the tray goes on", {{"error", problem}});
  };
  return settings;
}

int Run(int argc, char** argv) {
  LogStreamCloser log_stream = SetupLogging();
  const Logger logger = DefaultLogger();
  bool already_running = false;
  std::optional<platform::SingleInstanceGuard> guard = AcquireSingleInstance(logger, already_running);
  if (already_running) return 0;
  const bool hidden = HasArgument(argc, argv, "--hidden");

  app::App app(logger, net::MakeHttpClient());
  // Declared before the shell and the runner: calls still running when the window closes answer
  // into a shell that still exists, and the runner waits for them before the app goes away.
  std::unique_ptr<desktop::WindowShell> shell;
  TaskRunner calls(kCallThreads);
  shell = desktop::MakeWindowShell(
      WindowSettingsFor(hidden, logger), app::FrontendFiles(),
      [&app, &calls](std::string name, std::string arguments, desktop::BridgeReply reply) {
        calls.Post(
            [&app, name = std::move(name), arguments = std::move(arguments), reply = std::move(reply)] {
              const auto parsed = ParseJsonBounded(arguments);
              if (parsed.is_discarded()) {
                reply(Error("the call's arguments are not valid JSON"));
                return;
              }
              reply(app::CallByName(app, name, parsed));
            });
      });
  ShellWindowControl window(*shell);
  ControlChannelChecker checker(app);
  app::Tray tray({[&app] { app.ShowWindow(); }, [&app] { static_cast<void>(app.SyncNow()); },
                  [&window] { window.Quit(); }},
                 &checker, logger);

  const Status ran = shell->Run([&] {
    app.Startup(window);
    const Status tray_ready = tray.OnReady([](std::vector<desktop::TrayMenuEntry> menu) {
      return desktop::MakeTrayIcon("brenvault-connector", app::TrayIconPng(), app::kTrayTooltip,
                                   std::move(menu));
    });
    if (!tray_ready)
      logger.Warn("Tray icon unavailable; going on without it", {{"error", tray_ready.error().Text()}});
  });
  // The window is gone; a new start may become the instance at once.
  guard.reset();
  if (!ran) PrintToStderr("Error: " + ran.error().Text() + "\n");
  // The icon goes at once; calls that end soon may end, and calls still waiting on an unanswered
  // cloud or service are left behind: every file they could be writing is replaced atomically, so
  // leaving mid-call loses nothing, and waiting could take a minute.
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const bool tray_ended = tray.Quit(kQuitWait);
  if (!tray_ended || !calls.Finish(std::max(left(), std::chrono::milliseconds(0)))) {
    logger.Info("Quit: leaving calls that still wait for an answer");
    static_cast<void>(std::fflush(nullptr));
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace brenvault

int main(int argc, char** argv) { return brenvault::Run(argc, argv); }
