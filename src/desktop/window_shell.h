// The desktop app's window: one native window hosting the embedded page through the system's
// web-view, with a bridge through which the page calls the app's operations by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/embedded_file.h"

namespace brenvault::desktop {

using platform::EmbeddedFile;

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Shown before the page paints.
  std::uint8_t background_red = 0, background_green = 0, background_blue = 0, background_alpha = 255;
  bool start_hidden = false;
  // Page served at the root of the embedded folder.
  std::string start_page = "index.html";
  // Told, on the shell's thread, when the window cannot show the page (no web engine on the system,
  // or it failed to start); the window then says so itself and the program goes on.
  std::function<void(const std::string& problem)> on_page_unavailable;
};

// Answers one page call: the result's JSON text, or the text the page's promise is rejected with.
using BridgeReply = std::function<void(Result<std::string>)>;
// Receives a page call: the operation's name and its arguments as a JSON array. It may answer later
// and from any thread; the shell hands the answer to the page on its own thread.
using BridgeHandler = std::function<void(std::string name, std::string arguments_json, BridgeReply reply)>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Creates the window and runs the shell's loop until Quit. Closing the window only hides it.
  // `on_started` runs once on the shell's thread when the window exists.
  [[nodiscard]] virtual Status Run(const std::function<void()>& on_started) = 0;
  // These may be called from any thread; before Run they do nothing.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void SetAlwaysOnTop(bool on_top) = 0;
  virtual void Quit() = 0;
};

// `files` must outlive the shell. The shell adds its own bridge scripts ("bridge/ipc.js" and
// "bridge/runtime.js") unless `files` brings them (a test's fake bridge does).
[[nodiscard]] std::unique_ptr<WindowShell> MakeWindowShell(WindowSettings settings,
                                                           std::span<const EmbeddedFile> files,
                                                           BridgeHandler handler);

// Asks the instance that holds this session's single-instance guard to show and raise its window.
[[nodiscard]] Status FocusExistingWindow(const std::string& title);

}  // namespace brenvault::desktop
