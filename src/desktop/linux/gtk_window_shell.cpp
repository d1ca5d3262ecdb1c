// Linux: a GTK 3 window with a WebKitGTK view. The page and its files come from the program itself
// through the "brenvault" URI scheme (no file is read from disk, no local server listens), and the
// page calls the app through a script message handler whose promise the app's answer settles. A
// well-known name on the session bus, one per login session, lets a second start in the same session
// ask this window to come forward.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/bridge_scripts.h"
#include "desktop/linux/main_loop.h"
#include "desktop/window_shell.h"
#include "platform/linux/login_session.h"

namespace brenvault::desktop {
namespace {

constexpr const char* kScheme = "brenvault";
constexpr const char* kMessageHandler = "brenvault";
constexpr const char* kInterfaceName = "org.brenvault.Connector";
constexpr const char* kObjectPath = "/org/brenvault/Connector";
constexpr const char* kInterfaceXml =
    "<node><interface name='org.brenvault.Connector'><method name='Show'/></interface></node>";

// The session bus is often one per user: the name carries the login session's key.
std::string BusName() {
  const std::string session = platform::LoginSessionKey();
  return std::string(kInterfaceName) + (session.empty() ? "" : ".Session" + session);
}

std::string ErrorText(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class GtkWindowShell final : public WindowShell {
 public:
  GtkWindowShell(WindowSettings settings, std::span<const EmbeddedFile> files, BridgeHandler handler)
      : settings_(std::move(settings)), handler_(std::move(handler)) {
    files_.assign(files.begin(), files.end());
    AddBridgeScripts(files_);
  }
  ~GtkWindowShell() override {
    if (bus_owner_ != 0) g_bus_unown_name(bus_owner_);
  }

  Status Run(const std::function<void()>& on_started) override {
    if (gtk_init_check(nullptr, nullptr) == FALSE)
      return Error("cannot open the display (GTK could not start; is DISPLAY or WAYLAND_DISPLAY set?)");
    BeginMainLoopThread();
    BuildWindow();
    OwnBusName();
    // The session's end (or a service manager) asks with a signal: leave as Quit does, so the tray
    // icon goes and the log stream closes.
    const guint on_term = g_unix_signal_add(SIGTERM, &GtkWindowShell::QuitLoop, nullptr);
    const guint on_int = g_unix_signal_add(SIGINT, &GtkWindowShell::QuitLoop, nullptr);
    running_ = true;
    if (on_started) on_started();
    gtk_main();
    // Quitting: from here no other thread's work reaches GTK, the window leaves the screen at once,
    // and the name a second start looks for is given up, so a new start gets a window of its own.
    EndMainLoop();
    running_ = false;
    g_source_remove(on_term);
    g_source_remove(on_int);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
    gdk_display_flush(gdk_display_get_default());
    if (bus_owner_ != 0) g_bus_unown_name(std::exchange(bus_owner_, 0));
    return Ok();
  }

  void Show() override {
    OnMainLoop([this] {
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    OnMainLoop([this] { gtk_widget_hide(window_); });
  }
  void SetAlwaysOnTop(bool on_top) override {
    OnMainLoop([this, on_top] { gtk_window_set_keep_above(GTK_WINDOW(window_), on_top ? TRUE : FALSE); });
  }
  void Quit() override {
    OnMainLoop([] { gtk_main_quit(); });
  }

 private:
  void OnMainLoop(std::function<void()> work) {
    if (!running_) return;
    RunOnMainLoop([this, work = std::move(work)] {
      if (window_ != nullptr) work();
    });
  }

  void BuildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
    GdkGeometry geometry{};
    geometry.min_width = settings_.min_width;
    geometry.min_height = settings_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Until the web process paints, the window shows its own background: the page's colour, not the
    // theme's light grey.
    GtkCssProvider* window_colour = gtk_css_provider_new();
    const std::string css = "window { background-color: rgb(" + std::to_string(settings_.background_red) +
                            "," + std::to_string(settings_.background_green) + "," +
                            std::to_string(settings_.background_blue) + "); }";
    gtk_css_provider_load_from_data(window_colour, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(window_colour),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(window_colour);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     nullptr);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkWindowShell::ServeFile, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kScheme);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::brenvault",
                     G_CALLBACK(&GtkWindowShell::OnPageCall), this);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    // Only the app's own pages are shown: everything else the page could reach would be able to
    // call every App operation through the bridge.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindowShell::OnDecidePolicy), nullptr);
#ifdef NDEBUG
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) { return TRUE; }),
                     nullptr);
#endif
    const GdkRGBA background{settings_.background_red / 255.0, settings_.background_green / 255.0,
                             settings_.background_blue / 255.0, settings_.background_alpha / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window_), view);
    const std::string start = std::string(kScheme) + "://app/" + settings_.start_page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    gtk_widget_show(view);
    if (!settings_.start_hidden) gtk_widget_show_all(window_);
  }

  // Navigation stays within the app's origin; an http or https link the user follows opens in the
  // user's browser; new windows, other schemes and everything else are refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // answers to our own requests: the default
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppUri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if ((uri.starts_with("https://") || uri.starts_with("http://")) &&
        webkit_navigation_action_is_user_gesture(action)) {
      g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static bool IsAppUri(const std::string& uri) { return uri.starts_with(std::string(kScheme) + "://app/"); }

  static gboolean QuitLoop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }

  static void ServeFile(WebKitURISchemeRequest* request, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowShell*>(self_pointer);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = self->settings_.start_page;
    for (const EmbeddedFile& file : self->files_) {
      if (file.path != path) continue;
      GInputStream* stream = g_memory_input_stream_new_from_data(
          file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr);
      const std::string type(file.media_type);
      webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file.bytes.size()), type.c_str());
      g_object_unref(stream);
      return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // The page sends "<name>\n<arguments as a JSON array>"; the reply is kept until the app answers.
  static gboolean OnPageCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_pointer) {
    auto* self = static_cast<GtkWindowShell*>(self_pointer);
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    const auto finish = [reply, context](const Result<std::string>& answer) {
      if (answer) {
        JSCValue* text = jsc_value_new_string(context, answer->c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().Text().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (!jsc_value_is_string(value)) {
      finish(Error("a page call must be a text"));
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string message = raw != nullptr ? raw : "";
    g_free(raw);
    const auto newline = message.find('\n');
    std::string name = message.substr(0, newline);
    std::string arguments = newline == std::string::npos ? "[]" : message.substr(newline + 1);
    self->handler_(std::move(name), std::move(arguments), [finish](Result<std::string> answer) {
      RunOnMainLoop([finish, answer = std::move(answer)] { finish(answer); });
    });
    return TRUE;
  }

  void OwnBusName() {
    bus_owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, BusName().c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                &GtkWindowShell::OnBusAcquired, nullptr, nullptr, this, nullptr);
  }

  static void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer self_pointer) {
    static const GDBusInterfaceVTable kVTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          if (g_strcmp0(method, "Show") == 0) static_cast<GtkWindowShell*>(self)->Show();
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    if (node == nullptr) return;
    g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0], &kVTable, self_pointer,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }

  WindowSettings settings_;
  BridgeHandler handler_;
  std::vector<EmbeddedFile> files_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed in Run
  guint bus_owner_ = 0;
  std::atomic<bool> running_ = false;
};

}  // namespace

std::unique_ptr<WindowShell> MakeWindowShell(WindowSettings settings, std::span<const EmbeddedFile> files,
                                             BridgeHandler handler) {
  return std::make_unique<GtkWindowShell>(std::move(settings), files, std::move(handler));
}

Status FocusExistingWindow(const std::string& title) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return Error("existing window not found: no session bus: " + ErrorText(error));
  GVariant* answer =
      g_dbus_connection_call_sync(bus, BusName().c_str(), kObjectPath, kInterfaceName, "Show", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (answer == nullptr) return Error("existing window not found (" + title + "): " + ErrorText(error));
  g_variant_unref(answer);
  return Ok();
}

}  // namespace brenvault::desktop
