/*
 * Drives and reads a desktop session in two independent halves, one over Xlib and XTest, the other
 * over D-Bus through GLib. The X half asks the server afresh on each call and keeps nothing
 * between calls but the connection. The tray half runs a GLib main loop on a thread of its own,
 * where incoming registrations are answered and stored in a shared State under its mutex. Queries
 * from the test's thread read that state, then make blocking calls on the same bus connection:
 * first for the icon's menu path, then for the menu's layout, and for a click an event naming the
 * entry's id.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brenvault::testing {

// ---- X ----

namespace {
// The header holds the connection as void* so that files including it do not get Xlib's types and
// macros, such as None and True.
Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

// Untitled windows and windows that vanished both give "", so a search for an empty title matches
// them too. Xlib allocates the name, so it is copied before being freed.
std::string WindowTitle(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return "";
  std::string title = name;
  XFree(name);
  return title;
}
}  // namespace

// Windows come and go while they are listed (GTK makes and drops helper windows at start); Xlib's
// default handler would end the test on the resulting BadWindow, so such errors are ignored and the
// call's failure is seen instead.
XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  // The handler is process-wide: it covers every Xlib connection in the process and stays
  // installed after this object is gone.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) XCloseDisplay(AsDisplay(display_));
}

// Only direct children of the root window are looked at, so a titled window nested inside another
// one is not found.
std::vector<WindowInfo> XDisplay::Windows(const std::string& title) {
  std::vector<WindowInfo> found;
  if (display_ == nullptr) return found;
  Display* display = AsDisplay(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    if (WindowTitle(display, children[i]) != title) continue;
    XWindowAttributes attributes{};
    // The window may have been destroyed since its title was read; it is then left out rather than
    // reported with zero sizes.
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    // IsViewable means the window and all its ancestors are mapped; an unmapped window is still
    // listed, with viewable false.
    found.push_back({children[i], attributes.map_state == IsViewable, attributes.width, attributes.height});
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<WindowInfo> XDisplay::Viewable(const std::string& title) {
  for (const WindowInfo& window : Windows(title)) {
    if (window.viewable) return window;
  }
  return std::nullopt;
}

// Fetches a 1 x 1 image, so the pixel wanted is at (0, 0) of the image whatever x and y were. The
// mask keeps the low 24 bits: 0xff1a1f36 becomes 0x1a1f36.
std::optional<unsigned long> XDisplay::PixelAt(unsigned long window, int x, int y) {
  if (display_ == nullptr) return std::nullopt;
  XImage* image = XGetImage(AsDisplay(display_), window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

void XDisplay::Click(unsigned long window, int x, int y) {
  if (display_ == nullptr) return;
  Display* display = AsDisplay(display_);
  // The fake button events carry no position and land wherever the pointer is, so the pointer has
  // to be moved first. With no source window given, the move is unconditional, and x and y count
  // from the target window's corner.
  XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // Sends the queued requests without waiting for the server to process them, so the click's
  // effect may show only some time after the return.
  XFlush(display);
}

void XDisplay::RequestClose(unsigned long window) {
  Display* display = AsDisplay(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the data as the long array l, which is why the atom and the time go
  // in there.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // the one expected to act on WM_DELETE_WINDOW.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// ---- the tray host ----

namespace {
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";
}  // namespace

// Shared by the host's thread and the test's. The mutex guards ready and the item's two strings.
// The context and loop are set before the thread starts; owned and bus are written before ready is
// set and read only after the constructor has seen it, so they are read without the lock.
struct FakeTrayHost::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool owned = false;
  std::string item_bus_name;
  std::string item_path;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // Runs on the host's thread. A path such as "/a/b" from caller ":1.7" is stored as ":1.7" and
  // "/a/b"; a name such as "org.x.Item" is stored with the default path "/StatusNotifierItem". A
  // later registration replaces the earlier one. Other declared methods are merely acknowledged.
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<State*>(self_pointer);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      const std::lock_guard lock(self->mutex);
      // An item names either its object path (on the caller's connection) or a bus name.
      if (service != nullptr && service[0] == '/') {
        self->item_bus_name = sender;
        self->item_path = service;
      } else {
        self->item_bus_name = service != nullptr ? service : sender;
        self->item_path = "/StatusNotifierItem";
      }
      self->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self_pointer) {
    auto* self = static_cast<State*>(self_pointer);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Reached for the one remaining declared property, the list of registered items, which holds
    // at most the last one.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    const std::lock_guard lock(self->mutex);
    if (!self->item_bus_name.empty()) g_variant_builder_add(&items, "s", self->item_bus_name.c_str());
    return g_variant_builder_end(&items);
  }

  void Run() {
    // GDBus delivers an object's calls to the context that is the thread's default when the object
    // is registered, so this must come before the registration below; otherwise the loop would
    // never see them.
    g_main_context_push_thread_default(context);
    // A connection of its own, closed when this host goes: the process's shared session connection
    // would keep the previous host's name and object alive into the next test, and a new host's
    // request for the name could find it still taken.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (bus != nullptr) {
      static const GDBusInterfaceVTable kVTable = {&State::OnCall, &State::OnGetProperty, nullptr, {}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          // Queued behind a previous owner that is still leaving: the name comes once it has left.
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0U), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1 || result == 2;  // primary owner, or next in the queue
        g_variant_unref(reply);
      }
    }
    {
      const std::lock_guard lock(mutex);
      // Set even when the bus or the name could not be had, so the constructor does not wait for
      // ever; ok() then tells the failure.
      ready = true;
      changed.notify_all();
    }
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }
};

FakeTrayHost::FakeTrayHost() : state_(std::make_unique<State>()) {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread([state = state_.get()] { state->Run(); });
  std::unique_lock lock(state_->mutex);
  // The predicate handles a thread that was ready before the wait began, and wake-ups caused by a
  // registration.
  state_->changed.wait(lock, [&] { return state_->ready; });
}

FakeTrayHost::~FakeTrayHost() {
  g_main_loop_quit(state_->loop);
  // The callbacks use the raw State pointer, so the loop's thread must have ended before the
  // connection, loop and context are released.
  state_->thread.join();
  if (state_->bus != nullptr) {
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool FakeTrayHost::ok() const { return state_->owned; }

std::optional<std::string> FakeTrayHost::RegisteredItem() {
  const std::lock_guard lock(state_->mutex);
  if (state_->item_bus_name.empty()) return std::nullopt;
  return state_->item_bus_name;
}

// Asks the bus itself, since the stored name stays after the icon's process has left.
bool FakeTrayHost::ItemPresent() {
  const auto item = RegisteredItem();
  if (!item || state_->bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", item->c_str()),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present == TRUE;
}

// The registered icon's bus name and the object path of its menu; empty when there is none yet.
std::pair<std::string, std::string> FakeTrayHost::MenuObject() {
  const auto item = RegisteredItem();
  if (!item || state_->bus == nullptr) return {};
  std::string item_path;
  {
    // RegisteredItem has released the mutex by now; it is not recursive, so calling it under this
    // lock would deadlock. The lock is also dropped before the bus call, so registrations can be
    // handled meanwhile.
    const std::lock_guard lock(state_->mutex);
    item_path = state_->item_path;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item->c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return {*item, path};
}

// With no icon or no bus the menu path is empty, and MenuAt returns before it touches the
// connection.
std::vector<TrayMenuItem> FakeTrayHost::Menu() {
  const auto [item, menu] = MenuObject();
  return MenuAt(item, menu);
}

std::vector<TrayMenuItem> FakeTrayHost::MenuAt(const std::string& item, const std::string& menu) {
  std::vector<TrayMenuItem> items;
  if (menu.empty()) return items;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply == nullptr) return items;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // A layout node is (id, properties, children). Only the root's direct children are read, so
  // entries of submenus do not appear.
  GVariant* children = g_variant_get_child_value(layout, 2);
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant of its own and has to be unwrapped before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuItem entry;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // A property at its default may be left out, so a missing label stays "" and a missing enabled
    // stays true. The label points into properties and is copied before that is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled == TRUE;
    items.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

// Looks the menu up once, so the ids listed and the event sent belong to the same object. The
// first entry with the label is taken, whether or not it is enabled, and true means the icon's
// owner answered the event.
bool FakeTrayHost::Click(const std::string& label) {
  const auto [item, menu] = MenuObject();
  if (menu.empty()) return false;
  for (const TrayMenuItem& entry : MenuAt(item, menu)) {
    if (entry.label != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->bus, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0U), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace brenvault::testing
