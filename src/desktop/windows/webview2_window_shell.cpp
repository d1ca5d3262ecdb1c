// Windows: a Win32 window hosting the WebView2 runtime, found at run time without the SDK's loader.
// The page and its files come from the program itself through WebResourceRequested on an origin of
// the app's own ("https://brenvault.localhost/"; no file is read from disk, no local server listens),
// and the page calls the app with web messages answered by PostWebMessageAsJson. Every runtime call
// and every runtime event happens on the window's thread; work from other threads is queued to it.
// Without a runtime the window says how to get one, and the tray goes on working.
// clang-format off
#include <windows.h>  // first: the other system headers build on it
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
// clang-format on

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "desktop/bridge_scripts.h"
#include "desktop/window_shell.h"
#include "desktop/windows/com.h"
#include "desktop/windows/webview2.h"
#include "desktop/windows/webview2_runtime.h"
#include "platform/windows/win32.h"

namespace brenvault::desktop {
namespace {

using platform::windows::Narrow;
using platform::windows::Wide;
using windows::ComHandler;
using windows::ComPtr;

// CreateMainWindow registers the class under this name and FocusExistingWindow searches by it, so
// the two must go on sharing it.
constexpr wchar_t kWindowClass[] = L"BrenvaultConnectorWindow";
// The closing slash matters to IsAppUri, which compares prefixes: without it, a longer host name
// that begins with the same letters would pass as the app's own.
constexpr char kAppOrigin[] = "https://brenvault.localhost/";
// Work queued from other threads waits behind this message.
constexpr UINT kRunQueued = WM_APP + 1;
// In pixels at 96 DPI. FitToWindow scales it, so at 144 DPI the margin is 36 pixels.
constexpr int kProblemMargin = 24;

using EnvironmentHandler =
    ComHandler<webview2::EnvironmentCompletedHandler, webview2::kEnvironmentCompletedHandlerID, HRESULT,
               webview2::Environment*>;
using ControllerHandler = ComHandler<webview2::ControllerCompletedHandler,
                                     webview2::kControllerCompletedHandlerID, HRESULT, webview2::Controller*>;
using NavigationHandler =
    ComHandler<webview2::NavigationStartingEventHandler, webview2::kNavigationStartingEventHandlerID,
               webview2::WebView*, webview2::NavigationStartingEventArgs*>;
using NewWindowHandler =
    ComHandler<webview2::NewWindowRequestedEventHandler, webview2::kNewWindowRequestedEventHandlerID,
               webview2::WebView*, webview2::NewWindowRequestedEventArgs*>;
using MessageHandler =
    ComHandler<webview2::WebMessageReceivedEventHandler, webview2::kWebMessageReceivedEventHandlerID,
               webview2::WebView*, webview2::WebMessageReceivedEventArgs*>;
using ResourceHandler =
    ComHandler<webview2::WebResourceRequestedEventHandler, webview2::kWebResourceRequestedEventHandlerID,
               webview2::WebView*, webview2::WebResourceRequestedEventArgs*>;

// Gives the system's text with the code after it. A code such as 0x80004005 takes ten characters
// and a NUL, which fits the buffer of 16.
std::string ResultText(HRESULT result) {
  char code[16];
  static_cast<void>(std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result)));
  return platform::windows::SystemMessage(static_cast<DWORD>(result)) + " (" + code + ")";
}

bool IsAppUri(const std::string& uri) { return uri.starts_with(kAppOrigin); }
bool IsWebLink(const std::string& uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// The shell starts whatever program is registered for the address, so callers check IsWebLink
// first and let nothing but http and https through.
void OpenInBrowser(const std::string& uri) {
  ::ShellExecuteW(nullptr, L"open", Wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The runtime keeps its profile per user, beside the user's other local data.
std::wstring UserDataFolder() {
  wchar_t local[MAX_PATH] = {};
  // On failure the empty result makes StartWebView pass a null folder to the runtime instead of a
  // path.
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, local)))
    return {};
  return std::wstring(local) + L"\\Brenvault Connector\\WebView2";
}

// What is wrong in plain sentences, said once, with the address on a line of its own so it is whole.
std::string ProblemText(const std::string& title, const Error& problem) {
  // The text ends up in a multi-line edit field, which breaks lines at a carriage return plus line
  // feed, not at a line feed alone.
  const std::string address = std::string("\r\n\r\n") + webview2::kRuntimeDownloadURL + "\r\n\r\n";
  if (problem.Code() == ErrorCode::kNotFound) {
    return title +
           " needs the Microsoft Edge WebView2 Runtime to show this window, and it was not found on this "
           "computer: " +
           problem.Text() + ".\r\n\r\nInstall the Evergreen WebView2 Runtime from this address:" + address +
           "Then choose Quit in the tray icon's menu and start " + title +
           " again.\r\n\r\nSyncing goes on meanwhile: the connector's service does it, and the tray icon "
           "shows whether the service answers.";
  }
  return title + " cannot show this window: " + problem.Text() +
         ".\r\n\r\nChoose Quit in the tray icon's menu and start it again. If this stays, reinstall the "
         "Microsoft Edge WebView2 Runtime from this address:" +
         address + "Syncing goes on meanwhile.";
}

// One window and its web view, alive for the length of one Run call. The view is built in steps
// that the runtime finishes later through callbacks: StartWebView asks for the environment,
// OnEnvironment for the controller, and OnController guards the view and loads the start page. If
// a step fails, ShowProblem fills the window with text instead. The public methods other than Run
// only queue work, so their effect comes after they return.
class WebView2WindowShell final : public WindowShell {
 public:
  WebView2WindowShell(WindowSettings settings, std::span<const EmbeddedFile> files, BridgeHandler handler)
      : settings_(std::move(settings)), handler_(std::move(handler)) {
    // The list is copied first, so AddBridgeScripts is given the shell's own list and not the
    // caller's.
    files_.assign(files.begin(), files.end());
    AddBridgeScripts(files_);
  }
  ~WebView2WindowShell() override {
    // The window paints with this brush until it is destroyed at the end of Run, so the brush is
    // released only here.
    if (background_ != nullptr) ::DeleteObject(background_);
  }

  Status Run(const std::function<void()>& on_started) override {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means that the thread already runs COM in another mode. That is accepted,
    // but this call then took no hold on COM, so the exits below call CoUninitialize only when it
    // succeeded; S_FALSE, for COM already started in the same mode, counts as success and needs it
    // too.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) return Error("cannot start COM: " + ResultText(com));
    if (Status made = CreateMainWindow(); !made) {
      if (SUCCEEDED(com)) ::CoUninitialize();
      return made;
    }
    {
      const std::lock_guard lock(mutex_);
      // Set only once window_ has its handle, because OnWindowThread posts to that handle. Show,
      // Hide, SetAlwaysOnTop and Quit do nothing when called before this point.
      running_ = true;
    }
    // Returns before the page exists, since the runtime's answers arrive while the loop below
    // runs. A runtime that is missing or cannot be loaded is reported at once, so
    // on_page_unavailable can be called before on_started.
    StartWebView();
    if (on_started) on_started();
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Quitting: from here no other thread's work reaches the window, and it leaves the screen at once.
    {
      const std::lock_guard lock(mutex_);
      running_ = false;
      queue_.clear();
    }
    ::ShowWindow(window_, SW_HIDE);
    // The order counts: the view is closed while its parent window still exists, the pointers are
    // released before CoUninitialize, and the window goes after them. With controller_ empty, the
    // messages that DestroyWindow sends no longer reach the runtime.
    if (controller_) controller_->Close();
    web_view_.Reset();
    controller_.Reset();
    environment_.Reset();
    ::DestroyWindow(std::exchange(window_, nullptr));
    if (SUCCEEDED(com)) ::CoUninitialize();
    return Ok();
  }

  void Show() override {
    // Queued even when called on the window's own thread, so the window changes only after the
    // current message is done. A minimised window needs SW_RESTORE, since SW_SHOW would leave it
    // minimised.
    OnWindowThread([this] {
      ::ShowWindow(window_, ::IsIconic(window_) ? SW_RESTORE : SW_SHOW);
      ::SetForegroundWindow(window_);
    });
  }
  void Hide() override {
    OnWindowThread([this] { ::ShowWindow(window_, SW_HIDE); });
  }
  void SetAlwaysOnTop(bool on_top) override {
    // SWP_NOMOVE and SWP_NOSIZE make the four zeros count for nothing; only the place in the
    // stacking order changes.
    OnWindowThread([this, on_top] {
      ::SetWindowPos(window_, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    });
  }
  void Quit() override {
    // PostQuitMessage ends the loop of the thread that calls it, so it has to run on the window's
    // thread to end Run.
    OnWindowThread([] { ::PostQuitMessage(0); });
  }

 private:
  // Can be called from any thread. Checking running_, queueing and posting happen under one lock,
  // so Run cannot clear the queue and destroy the window in between. The message goes to the
  // window and not to the thread, so the loops that Windows runs while the user drags or resizes
  // the window deliver it too.
  void OnWindowThread(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    if (!running_) return;
    queue_.push_back(std::move(work));
    ::PostMessageW(window_, kRunQueued, 0, 0);
  }

  void RunQueued() {
    std::deque<std::function<void()>> work;
    {
      const std::lock_guard lock(mutex_);
      // The items run after the lock is released: one that calls OnWindowThread again would
      // otherwise wait for a mutex its own thread holds. A single pass takes the whole queue, so
      // after three quick calls the first message runs all three items and the other two find
      // nothing.
      work.swap(queue_);
    }
    for (auto& item : work) item();
  }

  // Turns a length given for 96 DPI into pixels, rounded to the nearest: 100 becomes 125 at 120
  // DPI.
  int Scaled(int length) const { return MulDiv(length, dpi_, USER_DEFAULT_SCREEN_DPI); }

  SIZE FrameFor(int client_width, int client_height) const {
    // The settings give the size of the client area while Windows wants that of the whole window.
    // AdjustWindowRectEx moves left and top below zero to make room for border and title bar,
    // hence the subtractions.
    RECT frame{0, 0, Scaled(client_width), Scaled(client_height)};
    ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return {frame.right - frame.left, frame.bottom - frame.top};
  }

  Status CreateMainWindow() {
    ::SetProcessDPIAware();
    // Read after the process is declared DPI aware; before that Windows would report 96 whatever
    // the scaling. The value is read once and kept for the life of the window.
    if (HDC screen = ::GetDC(nullptr); screen != nullptr) {
      dpi_ = ::GetDeviceCaps(screen, LOGPIXELSX);
      ::ReleaseDC(nullptr, screen);
    }
    if (dpi_ <= 0) dpi_ = USER_DEFAULT_SCREEN_DPI;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    background_ = ::CreateSolidBrush(
        RGB(settings_.background_red, settings_.background_green, settings_.background_blue));
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WebView2WindowShell::WindowProcedure;
    window_class.hInstance = instance;
    window_class.hCursor =
        ::LoadCursorW(nullptr, IDC_ARROW);  // NOLINT(cppcoreguidelines-pro-type-cstyle-cast)
    window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.lpszClassName = kWindowClass;
    // A class that is already registered is no failure, so a second shell in the same process can
    // still create its window.
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return platform::windows::LastWindowsError("cannot register the window class");
    const SIZE frame = FrameFor(settings_.width, settings_.height);
    // The last argument, this, comes back in WM_NCCREATE, where WindowProcedure ties the window to
    // the object. Messages sent during this call reach Handle while window_ is still null.
    window_ =
        ::CreateWindowExW(0, kWindowClass, Wide(settings_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, frame.cx, frame.cy, nullptr, nullptr, instance, this);
    if (window_ == nullptr) return platform::windows::LastWindowsError("cannot create the window");
    if (!settings_.start_hidden) {
      ::ShowWindow(window_, SW_SHOWNORMAL);
      ::UpdateWindow(window_);
    }
    return Ok();
  }

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The object's address is stored with the window on this message, so the later ones find their
    // way to Handle.
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);  // NOLINT
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(creation->lpCreateParams));  // NOLINT
    }
    auto* self =
        reinterpret_cast<WebView2WindowShell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));  // NOLINT
    // WM_GETMINMAXINFO arrives even before WM_NCCREATE, when no object is stored yet; such early
    // messages get the default treatment.
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    return self->Handle(window, message, wparam, lparam);
  }

  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_CLOSE:  // closing only hides: the program lives on in the tray
        ::ShowWindow(window, SW_HIDE);
        // Returning here keeps the message from DefWindowProcW, which would destroy the window.
        return 0;
      case WM_SIZE:
        FitToWindow();
        NotifyMoved();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        NotifyMoved();
        break;
      case WM_SHOWWINDOW:
        // The view is told when its window is hidden or shown, so it need not render for nobody.
        // Before the controller exists this is skipped, and OnController catches up.
        if (controller_) controller_->put_IsVisible(wparam != 0 ? TRUE : FALSE);
        break;
      case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);  // NOLINT(performance-no-int-to-ptr)
        const SIZE minimum = FrameFor(settings_.min_width, settings_.min_height);
        // The limit applies to the outer window, so the smallest client size goes through FrameFor
        // first.
        limits->ptMinTrackSize = {minimum.cx, minimum.cy};
        return 0;
      }
      case WM_ERASEBKGND: {
        RECT client;
        ::GetClientRect(window, &client);
        ::FillRect(reinterpret_cast<HDC>(wparam), &client, background_);  // NOLINT(performance-no-int-to-ptr)
        // The window class has no background brush, so the fill above is the only one; 1 tells
        // Windows that erasing is done.
        return 1;
      }
      // A read-only edit field asks for its colours with this message, not with WM_CTLCOLOREDIT.
      // The brush returned here fills the field so that it blends into the window.
      case WM_CTLCOLORSTATIC: {
        auto* context = reinterpret_cast<HDC>(wparam);  // NOLINT(performance-no-int-to-ptr)
        ::SetTextColor(context, RGB(255, 255, 255));
        ::SetBkColor(context,
                     RGB(settings_.background_red, settings_.background_green, settings_.background_blue));
        return reinterpret_cast<LRESULT>(background_);
      }
      case WM_ENDSESSION:  // the user signs out: leave as Quit does, so the icon goes
        // Zero means that the end of the session was called off, and the program goes on.
        if (wparam != 0) ::PostQuitMessage(0);
        return 0;
      case kRunQueued:
        RunQueued();
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  // The runtime asks to hear of every move and size change of the parent window: its accessibility
  // tree and some of its own dialogs are placed by it.
  void NotifyMoved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

  void FitToWindow() {
    RECT client;
    ::GetClientRect(window_, &client);
    // Bounds are in pixels of the client area. The view fills all of it, while the problem text
    // keeps a margin: in a client area of 800 by 600 at 96 DPI the field is 752 by 552.
    if (controller_) controller_->put_Bounds(client);
    if (problem_label_ != nullptr) {
      const int margin = Scaled(kProblemMargin);
      ::MoveWindow(problem_label_, margin, margin, client.right - 2 * margin, client.bottom - 2 * margin,
                   TRUE);
    }
  }

  // The window says itself what is wrong (the page cannot), and the program is told once.
  void ShowProblem(const Error& problem) {
    // The field doubles as the mark that a problem is already on show: a later failure neither
    // replaces the text nor calls on_page_unavailable again.
    if (problem_label_ != nullptr) return;
    const std::string text = ProblemText(settings_.title, problem);
    // A read-only edit field rather than a label: the address can be selected and copied.
    problem_label_ = ::CreateWindowExW(0, L"EDIT", Wide(text).c_str(),
                                       WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY, 0, 0,
                                       0, 0, window_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (problem_label_ != nullptr)
      ::SendMessageW(problem_label_, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)),
                     TRUE);
    // The field was created with no size, so it can be seen only after this.
    FitToWindow();
    if (settings_.on_page_unavailable) settings_.on_page_unavailable(problem.Text());
  }

  void StartWebView() {
    auto runtime = webview2::FindRuntime();
    if (!runtime) return ShowProblem(runtime.error());
    // The flag makes Windows look for the DLL's own dependencies in the DLL's folder and not in
    // the program's. It needs a full path to work.
    HMODULE module = ::LoadLibraryExW(runtime->dll_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
      return ShowProblem(platform::windows::LastWindowsError(
          "the WebView2 runtime " + Narrow(runtime->dll_path) + " cannot be loaded"));
    // The module stays loaded for the program's life: the runtime's own threads run from it.
    // Through void*: an export's address has no type of its own.
    auto create = reinterpret_cast<webview2::CreateEnvironmentFunction>(                         // NOLINT
        reinterpret_cast<void*>(::GetProcAddress(module, webview2::kCreateEnvironmentExport)));  // NOLINT
    if (create == nullptr)
      return ShowProblem(Error("the WebView2 runtime " + Narrow(runtime->dll_path) + " has no " +
                               webview2::kCreateEnvironmentExport));
    // The local pointer lets go of the handler when StartWebView returns. By COM's rules a runtime
    // that calls back later holds a reference of its own, and that one keeps the handler alive.
    const auto handler = EnvironmentHandler::Make([this](HRESULT result, webview2::Environment* environment) {
      OnEnvironment(result, environment);
      return S_OK;
    });
    const std::wstring user_data = UserDataFolder();
    const HRESULT started =
        create(true, runtime->kind, user_data.empty() ? nullptr : user_data.c_str(), nullptr, handler.get());
    // Covers a start that is refused at once; a failure found later arrives as the result in
    // OnEnvironment.
    if (FAILED(started)) ShowProblem(Error("the WebView2 runtime did not start: " + ResultText(started)));
  }

  void OnEnvironment(HRESULT result, webview2::Environment* environment) {
    if (FAILED(result) || environment == nullptr)
      return ShowProblem(Error("the WebView2 runtime did not start: " + ResultText(result)));
    // The pointer is only lent for the length of the callback, so a reference is added first and
    // then handed to Adopt.
    environment->AddRef();
    environment_ = ComPtr<webview2::Environment>::Adopt(environment);
    const auto handler = ControllerHandler::Make([this](HRESULT made, webview2::Controller* controller) {
      OnController(made, controller);
      return S_OK;
    });
    // This answer comes later as well, through OnController, and the view becomes a child of
    // window_.
    const HRESULT asked = environment_->CreateCoreWebView2Controller(window_, handler.get());
    if (FAILED(asked)) ShowProblem(Error("the WebView2 runtime made no view: " + ResultText(asked)));
  }

  void OnController(HRESULT result, webview2::Controller* controller) {
    if (FAILED(result) || controller == nullptr)
      return ShowProblem(Error("the WebView2 runtime made no view: " + ResultText(result)));
    // Lent like the environment above: without a reference of its own the shell would lose the
    // controller when the callback returns.
    controller->AddRef();
    controller_ = ComPtr<webview2::Controller>::Adopt(controller);
    if (FAILED(controller_->get_CoreWebView2(web_view_.Put())) || !web_view_)
      return ShowProblem(Error("the WebView2 view has no page"));
    ComPtr<webview2::Controller2> colours;
    // Controller2 is an optional interface. A runtime without it still shows the page, only with
    // its own background colour until the page paints. In the colour the alpha comes first.
    if (SUCCEEDED(controller_->QueryInterface(webview2::kController2ID,
                                              reinterpret_cast<void**>(colours.Put())))) {  // NOLINT
      colours->put_DefaultBackgroundColor({settings_.background_alpha, settings_.background_red,
                                           settings_.background_green, settings_.background_blue});
    }
    if (Status guarded = GuardWebView(); !guarded) {
      // A view that is not fully guarded never gets a page. It is closed and the pointers are
      // emptied before the problem is shown, so FitToWindow places the text alone and Reply has no
      // view to post to.
      controller_->Close();
      web_view_.Reset();
      controller_.Reset();
      return ShowProblem(guarded.error());
    }
    // WM_SIZE and WM_SHOWWINDOW may have come before the controller existed, so size and
    // visibility are brought up to date here. With start_hidden the view begins invisible and
    // WM_SHOWWINDOW turns it on later.
    FitToWindow();
    controller_->put_IsVisible(::IsWindowVisible(window_));
    // Last on purpose: the settings and handlers must be in place before the first request, which
    // OnResource answers from files_.
    web_view_->Navigate(Wide(std::string(kAppOrigin) + settings_.start_page).c_str());
  }

  // The page is shown only once every rule that keeps it to the app's own origin is in place.
  Status GuardWebView() {
    ComPtr<webview2::Settings> settings;
    if (FAILED(web_view_->get_Settings(settings.Put())) || !settings)
      return Error("the WebView2 view has no settings");
    // The page's calls need web messages, so this stays on; host objects, the other way to reach
    // native code from script, are turned off.
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
#ifdef NDEBUG
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
#endif
    // One token serves all the registrations and is overwritten by each, as no handler is ever
    // removed singly; they go with the view.
    webview2::EventToken token{};
    const auto navigation =
        NavigationHandler::Make([](webview2::WebView*, webview2::NavigationStartingEventArgs* args) {
          return OnNavigationStarting(args);
        });
    const auto new_window =
        NewWindowHandler::Make([](webview2::WebView*, webview2::NewWindowRequestedEventArgs* args) {
          return OnNewWindowRequested(args);
        });
    const auto message =
        MessageHandler::Make([this](webview2::WebView*, webview2::WebMessageReceivedEventArgs* args) {
          return OnWebMessage(args);
        });
    const auto resource =
        ResourceHandler::Make([this](webview2::WebView*, webview2::WebResourceRequestedEventArgs* args) {
          return OnResource(args);
        });
    // WebResourceRequested fires only for addresses that match a filter; without this one
    // OnResource would never be asked for a file.
    const std::wstring filter = Wide(std::string(kAppOrigin) + "*");
    // The calls run in the order written while the array is filled, all of them even if an early
    // one fails. The loop below then reports the first refusal by name. One handler serves the
    // page and its frames, so both obey the same rule.
    const std::pair<const char*, HRESULT> steps[] = {
        {"NavigationStarting", web_view_->add_NavigationStarting(navigation.get(), &token)},
        {"FrameNavigationStarting", web_view_->add_FrameNavigationStarting(navigation.get(), &token)},
        {"NewWindowRequested", web_view_->add_NewWindowRequested(new_window.get(), &token)},
        {"WebResourceRequested", web_view_->add_WebResourceRequested(resource.get(), &token)},
        {"the resource filter",
         web_view_->AddWebResourceRequestedFilter(filter.c_str(), webview2::kAllResources)},
        {"WebMessageReceived", web_view_->add_WebMessageReceived(message.get(), &token)},
    };
    for (const auto& [what, result] : steps) {
      if (FAILED(result))
        return Error(std::string("the WebView2 view refused ") + what + ": " + ResultText(result));
    }
    return Ok();
  }

  // Navigation stays within the app's origin; an http or https link the user follows opens in the
  // user's browser; everything else is cancelled.
  static HRESULT OnNavigationStarting(webview2::NavigationStartingEventArgs* args) {
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    // An address that could not be read does not begin with the app's origin, so the navigation is
    // cancelled.
    const std::string uri = Narrow(windows::TakeTaskText(raw));
    if (IsAppUri(uri)) return S_OK;
    args->put_Cancel(TRUE);
    // Starts as FALSE, so if the getter fails the navigation counts as the page's own and no
    // browser is opened.
    BOOL by_user = FALSE;
    args->get_IsUserInitiated(&by_user);
    if (by_user != FALSE && IsWebLink(uri)) OpenInBrowser(uri);
    return S_OK;
  }

  // No page opens a window of its own; a link meant for a new window opens in the user's browser.
  static HRESULT OnNewWindowRequested(webview2::NewWindowRequestedEventArgs* args) {
    // Marked as handled whatever the address, the app's own included; without this the runtime
    // would open a window itself.
    args->put_Handled(TRUE);
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    const std::string uri = Narrow(windows::TakeTaskText(raw));
    BOOL by_user = FALSE;
    args->get_IsUserInitiated(&by_user);
    if (by_user != FALSE && IsWebLink(uri)) OpenInBrowser(uri);
    return S_OK;
  }

  HRESULT OnResource(webview2::WebResourceRequestedEventArgs* args) {
    ComPtr<webview2::WebResourceRequest> request;
    // Returning without a response leaves the request to the runtime's normal loading.
    if (FAILED(args->get_Request(request.Put())) || !request || !environment_) return S_OK;
    LPWSTR raw = nullptr;
    request->get_Uri(&raw);
    const std::string uri = Narrow(windows::TakeTaskText(raw));
    if (!IsAppUri(uri)) return S_OK;
    // Cuts the address down to the name of a file: the origin followed by "app.js?v=2#top" gives
    // "app.js", and the bare origin gives the start page.
    std::string path = uri.substr(std::string(kAppOrigin).size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = settings_.start_page;
    ComPtr<webview2::WebResourceResponse> response;
    for (const EmbeddedFile& file : files_) {
      // Names must match exactly: upper and lower case differ, and escapes such as %20 are not
      // decoded. If two files share a path the first one wins.
      if (file.path != path) continue;
      // The stream holds its own copy of the bytes, so the response does not depend on files_
      // staying unchanged.
      ComPtr<IStream> body = ComPtr<IStream>::Adopt(
          ::SHCreateMemStream(file.bytes.data(), static_cast<UINT>(file.bytes.size())));
      const std::wstring headers = L"Content-Type: " + Wide(file.media_type) +
                                   L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
      environment_->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(), response.Put());
      break;
    }
    // Reached for an unknown path, and also if the response above could not be made. An explicit
    // 404 keeps the request from going out to the network.
    if (!response) environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.Put());
    if (response) args->put_Response(response.get());
    return S_OK;
  }

  // The page sends {id, name, args}; calls from any other origin, and messages of any other shape,
  // get an error answer and reach no operation.
  HRESULT OnWebMessage(webview2::WebMessageReceivedEventArgs* args) {
    LPWSTR raw_source = nullptr;
    args->get_Source(&raw_source);
    const std::string source = Narrow(windows::TakeTaskText(raw_source));
    LPWSTR raw_json = nullptr;
    args->get_WebMessageAsJson(&raw_json);
    const auto message = ParseJsonBounded(Narrow(windows::TakeTaskText(raw_json)));
    std::optional<std::int64_t> id;
    // The id is read before anything is refused, so that even an error answer can carry it. The
    // contains test must come first: on a const JSON object, operator[] has no defined result for
    // a missing key. Text such as "7" or a fraction does not count as an id.
    if (message.is_object() && message.contains("id") && message["id"].is_number_integer())
      id = message["id"].get<std::int64_t>();
    if (!IsAppUri(source)) {
      Reply(id, Error("calls are taken only from the app's own page"));
      return S_OK;
    }
    if (!id || !message.contains("name") || !message["name"].is_string() || !message.contains("args") ||
        !message["args"].is_array()) {
      Reply(id, Error("a page call must be {id, name, args}"));
      return S_OK;
    }
    // The handler gets the arguments as JSON text, such as [1,"a"], and may answer later from any
    // thread. The answer is queued, since the view can be used only on the window's thread, and is
    // dropped once Run is ending. Answers can overtake one another; the id lets the page match
    // them.
    handler_(message["name"].get<std::string>(), message["args"].dump(),
             [this, id](Result<std::string> answer) {
               OnWindowThread([this, id, answer = std::move(answer)] { Reply(id, answer); });
             });
    return S_OK;
  }

  void Reply(std::optional<std::int64_t> id, const Result<std::string>& answer) {
    // The view may already be gone, closed by a failed guard or by the end of Run.
    if (!web_view_) return;
    // Begins as a failure with no text; each branch below adds an error or turns ok to true. A
    // message without a usable id is answered with null in its place.
    nlohmann::json reply = {{"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}, {"ok", false}};
    if (!answer) {
      reply["error"] = answer.error().Text();
    } else if (answer->empty()) {
      // An operation with nothing to return answers with empty text, which is not JSON. It becomes
      // {"id":7,"ok":true} with no result.
      reply["ok"] = true;
    } else {
      // Parsed again so that the page receives a value and not a string of JSON: the answer [1] to
      // call 7 becomes {"id":7,"ok":true,"result":[1]}.
      auto result = ParseJsonBounded(*answer);
      if (result.is_discarded()) {
        reply["error"] = "the app's answer is not JSON";
      } else {
        reply["ok"] = true;
        reply["result"] = std::move(result);
      }
    }
    // With the default handler dump throws on text that is not valid UTF-8, as an error message
    // might be; replace puts a substitute character there, so the page still gets its answer.
    const std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    web_view_->PostWebMessageAsJson(Wide(text).c_str());
  }

  WindowSettings settings_;
  BridgeHandler handler_;
  std::vector<EmbeddedFile> files_;
  // Written on the window's thread only; OnWindowThread reads it from other threads, but only
  // while running_ is true, and then it does not change.
  HWND window_ = nullptr;
  HWND problem_label_ = nullptr;
  HBRUSH background_ = nullptr;
  int dpi_ = USER_DEFAULT_SCREEN_DPI;
  // These three are filled in this order by the runtime's callbacks and emptied in reverse by Run,
  // so code that uses them has to allow for their being empty.
  ComPtr<webview2::Environment> environment_;
  ComPtr<webview2::Controller> controller_;
  ComPtr<webview2::WebView> web_view_;

  std::mutex mutex_;  // the queue and whether the window takes work
  std::deque<std::function<void()>> queue_;
  // True from the creation of the window until the message loop has ended; work offered outside
  // that time is dropped, not kept.
  bool running_ = false;
};

}  // namespace

// Only builds the object. Run creates the window, so Run must be called on the thread that is to
// own it.
std::unique_ptr<WindowShell> MakeWindowShell(WindowSettings settings, std::span<const EmbeddedFile> files,
                                             BridgeHandler handler) {
  return std::make_unique<WebView2WindowShell>(std::move(settings), files, std::move(handler));
}

Status FocusExistingWindow(const std::string& title) {
  // Matches the class and the exact title across processes, and finds hidden windows too, so a
  // program that was closed to the tray can be brought back. SW_RESTORE shows a hidden window as
  // well as a minimised one.
  HWND window = ::FindWindowW(kWindowClass, Wide(title).c_str());
  if (window == nullptr) return platform::windows::LastWindowsError("existing window not found");
  ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return Ok();
}

}  // namespace brenvault::desktop
