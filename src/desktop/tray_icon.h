// An icon in the desktop's notification area with a menu. Where the desktop has none, creating it
// fails and the caller goes on without.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace brenvault::desktop {

struct TrayMenuEntry {
  std::string label;  // empty for a separator
  std::string tooltip;
  bool enabled = true;
  // Runs on the facility's thread: hand slow work elsewhere.
  std::function<void()> on_click;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Any thread.
  virtual void SetLabel(std::size_t entry, const std::string& label) = 0;
  // Removes the icon; the destructor does it too.
  virtual void Remove() = 0;
};

// `icon_png` is a square PNG image; the facility scales it.
[[nodiscard]] Result<std::unique_ptr<TrayIcon>> MakeTrayIcon(const std::string& id,
                                                             std::span<const unsigned char> icon_png,
                                                             const std::string& tooltip,
                                                             std::vector<TrayMenuEntry> menu);

}  // namespace brenvault::desktop
