// Linux: a StatusNotifierItem through libayatana-appindicator (which falls back to the older
// system-tray protocol where no notifier host runs). The icon is the program's own PNG, written to a
// private temporary folder because the facility takes icons by theme name and folder.
#include "desktop/tray_icon.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/linux/main_loop.h"

namespace brenvault::desktop {
namespace {

// Puts a menu-bearing icon in the Linux notification area and keeps later changes to it on GTK's
// thread. MakeTrayIcon writes the PNG to a folder, creates the indicator that looks it up there,
// builds the menu and wraps the shared TrayState in an AppIndicatorTray. It calls GTK directly, so
// it must itself run on GTK's thread. After that, label changes and removal pass through
// RunOnMainLoop, each holding its own reference to the state. This name is both the icon name
// given to the indicator and the file's base name, so the two must stay equal.
constexpr const char* kIconName = "brenvault-connector-tray";

// Everything GTK touches lives here and is only used on the main loop's thread; the icon object
// hands it over and keeps it alive until the last queued update ran.
struct TrayState {
  AppIndicator* indicator = nullptr;
  // Indexed like the caller's menu, separators included; the pointers are borrowed from the GTK
  // menu.
  std::vector<GtkWidget*> items;
  std::vector<std::function<void()>> actions;
  std::string icon_folder;
  bool removed = false;

  void Remove() {
    if (removed) return;
    removed = true;
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (!icon_folder.empty()) {
      // The file goes first because g_rmdir removes only an empty folder. If the PNG was never
      // written, this call just fails and the folder still goes.
      g_remove((icon_folder + "/" + kIconName + ".png").c_str());
      g_rmdir(icon_folder.c_str());
    }
  }
};

class AppIndicatorTray final : public TrayIcon {
 public:
  explicit AppIndicatorTray(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}
  ~AppIndicatorTray() override { AppIndicatorTray::Remove(); }

  void SetLabel(std::size_t entry, const std::string& label) override {
    // Captures the shared state and a copy of the label, not `this`, so queued work may run after
    // the tray object is gone.
    RunOnMainLoop([state = state_, entry, label] {
      if (state->removed || entry >= state->items.size()) return;
      gtk_menu_item_set_label(GTK_MENU_ITEM(state->items[entry]), label.c_str());
    });
  }

  void Remove() override {
    // An explicit Remove followed by the destructor hands over the removal just once.
    std::call_once(removed_, [this] { RunOnMainLoop([state = state_] { state->Remove(); }); });
  }

 private:
  std::shared_ptr<TrayState> state_;
  std::once_flag removed_;
};

Status WriteIcon(TrayState& state, std::span<const unsigned char> png) {
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("brenvault-tray-XXXXXX", &error);
  if (folder == nullptr) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Error("cannot make the tray icon's folder: " + text);
  }
  // Recorded before the PNG is written, so that Remove can delete the folder when the write fails.
  state.icon_folder = folder;
  g_free(folder);
  const std::string path = state.icon_folder + "/" + kIconName + ".png";
  if (g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(png.data()),  // NOLINT
                          static_cast<gssize>(png.size()), &error) == FALSE) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Error("cannot write the tray icon: " + text);
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> MakeTrayIcon(const std::string& id, std::span<const unsigned char> icon_png,
                                               const std::string& tooltip, std::vector<TrayMenuEntry> menu) {
  auto state = std::make_shared<TrayState>();
  if (Status written = WriteIcon(*state, icon_png); !written) {
    // TrayState has no destructor of its own that cleans up, so a failed start must call Remove or
    // leave the folder behind.
    state->Remove();
    return written.error();
  }
  state->indicator = app_indicator_new_with_path(
      id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, state->icon_folder.c_str());
  if (state->indicator == nullptr) {
    state->Remove();
    return Error("the tray facility refused the icon");
  }
  app_indicator_set_title(state->indicator, tooltip.c_str());
  GtkWidget* gtk_menu = gtk_menu_new();
  // The signal handlers keep addresses of elements of `actions`, so the vector must not
  // reallocate. With five entries, reserving five keeps the first address valid through the fifth
  // push_back.
  state->actions.reserve(menu.size());
  for (TrayMenuEntry& entry : menu) {
    GtkWidget* item = entry.label.empty() ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.tooltip.empty()) gtk_widget_set_tooltip_text(item, entry.tooltip.c_str());
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    state->actions.push_back(std::move(entry.on_click));
    // Tests the stored function because entry.on_click has just been moved from.
    if (state->actions.back()) {
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer action) {
                         (*static_cast<std::function<void()>*>(action))();
                       }),
                       &state->actions.back());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
    state->items.push_back(item);
  }
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(state->indicator, GTK_MENU(gtk_menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(std::make_unique<AppIndicatorTray>(std::move(state)));
}

}  // namespace brenvault::desktop
