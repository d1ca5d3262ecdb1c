// What a desktop session shows of the app, for tests under Xvfb and a private session bus: its
// top-level windows (by title) and its tray icon, through a stand-in for the desktop's
// StatusNotifierWatcher that records the icons registered and can click their menu entries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenvault::testing {

struct WindowInfo {
  unsigned long id = 0;
  bool viewable = false;
  int width = 0;
  int height = 0;
};

class XDisplay {
 public:
  XDisplay();  // the display named by $DISPLAY
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  [[nodiscard]] bool ok() const { return display_ != nullptr; }
  // Top-level windows whose title is exactly `title`.
  [[nodiscard]] std::vector<WindowInfo> Windows(const std::string& title);
  // The viewable one, if any.
  [[nodiscard]] std::optional<WindowInfo> Viewable(const std::string& title);
  // The colour shown at (x, y) of a window, as 0xRRGGBB, or nothing when it cannot be read.
  [[nodiscard]] std::optional<unsigned long> PixelAt(unsigned long window, int x, int y);
  // A click of the first button at (x, y) of a window, as the user's mouse makes it.
  void Click(unsigned long window, int x, int y);
  // What a window manager sends when the user clicks the close button.
  void RequestClose(unsigned long window);

 private:
  void* display_ = nullptr;
};

struct TrayMenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
};

class FakeTrayHost {
 public:
  FakeTrayHost();  // owns org.kde.StatusNotifierWatcher on the session bus
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  [[nodiscard]] bool ok() const;
  // The bus name of the last icon registered, once one did.
  [[nodiscard]] std::optional<std::string> RegisteredItem();
  // Whether that icon's owner is still on the bus.
  [[nodiscard]] bool ItemPresent();
  [[nodiscard]] std::vector<TrayMenuItem> Menu();
  // Clicks the entry with this label; false when there is none.
  bool Click(const std::string& label);

 private:
  std::pair<std::string, std::string> MenuObject();
  std::vector<TrayMenuItem> MenuAt(const std::string& item, const std::string& menu);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brenvault::testing
