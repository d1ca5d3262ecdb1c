// Windows: an icon in the notification area (Shell_NotifyIconW, version 4) owned by a hidden window
// on a thread of its own, which also runs the menu. Left click, right click and the keyboard all open
// the menu, as on Linux. The icon comes back by itself when Explorer restarts.
#include "desktop/tray_icon.h"

// clang-format off
#include <windows.h>  // first: the other system headers build on it
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/windows/tray_menu.h"
#include "platform/windows/win32.h"

namespace brenvault::desktop {
namespace windows {

using platform::windows::Wide;

HMENU BuildTrayMenu(const std::vector<TrayMenuEntry>& entries, const std::vector<std::string>& labels) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& label = i < labels.size() ? labels[i] : entries[i].label;
    if (entries[i].label.empty()) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const bool enabled = entries[i].enabled && entries[i].on_click;
    ::AppendMenuW(menu, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED), TrayCommandOf(i),
                  Wide(label).c_str());
  }
  return menu;
}

}  // namespace windows

namespace {

using platform::windows::Wide;

constexpr UINT kIconID = 1;
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kRemoveMessage = WM_APP + 2;
// While the notification area refuses the icon (no taskbar yet at sign-in, or Explorer busy), it is
// offered again this often, beside the TaskbarCreated broadcast that not every shell sends.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMilliseconds = 1000;

class ShellTrayIcon final : public TrayIcon {
 public:
  ShellTrayIcon(std::span<const unsigned char> icon_png, std::string tooltip, std::vector<TrayMenuEntry> menu)
      : png_(icon_png.begin(), icon_png.end()), tooltip_(std::move(tooltip)), entries_(std::move(menu)) {
    for (const TrayMenuEntry& entry : entries_) labels_.push_back(entry.label);
  }
  ShellTrayIcon(const ShellTrayIcon&) = delete;
  ShellTrayIcon& operator=(const ShellTrayIcon&) = delete;
  ~ShellTrayIcon() override { ShellTrayIcon::Remove(); }

  // Starts the icon's thread and waits until the icon is in the notification area or refused.
  Status Start() {
    std::promise<Status> added;
    auto outcome = added.get_future();
    thread_ = std::thread([this, added = std::move(added)]() mutable { Loop(added); });
    Status status = outcome.get();
    if (!status && thread_.joinable()) thread_.join();
    return status;
  }

  void SetLabel(std::size_t entry, const std::string& label) override {
    const std::lock_guard lock(mutex_);
    if (entry < labels_.size()) labels_[entry] = label;
  }

  void Remove() override {
    HWND window = nullptr;
    {
      const std::lock_guard lock(mutex_);
      window = window_;
    }
    if (window != nullptr) ::PostMessageW(window, kRemoveMessage, 0, 0);
    // From a menu click on the icon's own thread the loop ends after the click returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Loop(std::promise<Status>& added) {
    Status made = MakeWindowAndIcon();
    const bool ok = static_cast<bool>(made);
    added.set_value(std::move(made));
    if (!ok) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (icon_ != nullptr) ::DestroyIcon(icon_);
  }

  Status MakeWindowAndIcon() {
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    icon_ = ::CreateIconFromResourceEx(png_.data(), static_cast<DWORD>(png_.size()), TRUE, 0x00030000, size,
                                       size, LR_DEFAULTCOLOR);
    if (icon_ == nullptr) return platform::windows::LastWindowsError("the tray icon's image cannot be read");
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &ShellTrayIcon::WindowProcedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = windows::kTrayWindowClass;
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return platform::windows::LastWindowsError("cannot register the tray's window class");
    // A hidden top-level window, not a message-only one: only those hear that Explorer restarted.
    HWND window = ::CreateWindowExW(0, windows::kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    instance, this);
    if (window == nullptr) return platform::windows::LastWindowsError("cannot create the tray's window");
    {
      const std::lock_guard lock(mutex_);
      window_ = window;
    }
    // A refused icon is not the end: at sign-in the app may start before the taskbar. The window stays
    // (the menu's commands reach it all the same) and the icon is offered again until it is taken.
    if (!AddIcon() && ::SetTimer(window, kRetryTimer, kRetryMilliseconds, nullptr) == 0) {
      ::DestroyWindow(window);
      const std::lock_guard lock(mutex_);
      window_ = nullptr;
      return Error("the notification area refused the icon (no taskbar yet, or it is busy)");
    }
    return Ok();
  }

  NOTIFYICONDATAW IconData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconID;
    return data;
  }

  bool AddIcon() {
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_;
    const std::wstring tip = Wide(tooltip_).substr(0, std::size(data.szTip) - 1);
    std::copy(tip.begin(), tip.end(), std::begin(data.szTip));
    if (::Shell_NotifyIconW(NIM_ADD, &data) == FALSE) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);  // NOLINT
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(creation->lpCreateParams));  // NOLINT
    }
    auto* self = reinterpret_cast<ShellTrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));  // NOLINT
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    return self->Handle(window, message, wparam, lparam);
  }

  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      if (AddIcon()) ::KillTimer(window, kRetryTimer);
      return 0;
    }
    switch (message) {
      case WM_TIMER:
        if (wparam == kRetryTimer && AddIcon()) ::KillTimer(window, kRetryTimer);
        return 0;
      case kIconMessage:
        switch (LOWORD(lparam)) {
          case WM_CONTEXTMENU:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            ShowMenu(GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
            break;
          default:
            break;
        }
        return 0;
      case WM_COMMAND:
        RunCommand(LOWORD(wparam));
        return 0;
      case kRemoveMessage: {
        NOTIFYICONDATAW data = IconData();
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        {
          const std::lock_guard lock(mutex_);
          window_ = nullptr;
        }
        ::DestroyWindow(window);
        ::PostQuitMessage(0);
        return 0;
      }
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void ShowMenu(int x, int y) {
    HMENU menu = nullptr;
    {
      const std::lock_guard lock(mutex_);
      menu = windows::BuildTrayMenu(entries_, labels_);
    }
    if (menu == nullptr) return;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(window_);
    const UINT command = static_cast<UINT>(
        ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, window_, nullptr));
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (command != 0) RunCommand(command);
  }

  void RunCommand(UINT command) {
    if (command == 0 || command > entries_.size()) return;
    const TrayMenuEntry& entry = entries_[command - 1];
    if (entry.enabled && entry.on_click) entry.on_click();
  }

  std::vector<unsigned char> png_;
  std::string tooltip_;
  std::vector<TrayMenuEntry> entries_;  // fixed once made; read on the icon's thread
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  std::thread thread_;

  std::mutex mutex_;  // the labels and the window handle other threads read
  std::vector<std::string> labels_;
  HWND window_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> MakeTrayIcon(const std::string& /*id*/,
                                               std::span<const unsigned char> icon_png,
                                               const std::string& tooltip, std::vector<TrayMenuEntry> menu) {
  auto icon = std::make_unique<ShellTrayIcon>(icon_png, tooltip, std::move(menu));
  if (Status started = icon->Start(); !started) return started.error();
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace brenvault::desktop
