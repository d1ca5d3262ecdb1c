// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the window shell's tests under
// Wine (no web engine runs there). It exports the entry the shell looks for, answers like the runtime
// (asynchronously, and only on the thread that created the environment), records every call it gets,
// and lets a test raise the runtime's events through exports of its own ("FakeWebView2..."), which run
// on that thread as the real events do.
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/windows/com.h"
#include "desktop/windows/webview2.h"
#include "platform/windows/win32.h"

namespace wv = brenvault::desktop::webview2;
using brenvault::desktop::windows::ComPtr;
using brenvault::platform::windows::Narrow;

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM objects end through Release

namespace {

constexpr HRESULT kWrongThread = static_cast<HRESULT>(0x8001010EL);  // RPC_E_WRONG_THREAD
// Private message of the pump window. lparam points to a std::function; wparam is 1 when the
// message owns it (Post) and 0 when it still belongs to the waiting sender (RunOnRuntimeThread).
constexpr UINT kRunWork = WM_APP + 7;

// Guards `calls`: entries are added from the runtime's thread, and from any other thread that
// calls in, while a test reads or clears the list from its own.
std::mutex calls_mutex;
std::vector<std::string> calls;

void Record(std::string call) {
  const std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(call));
}

// A null string is written out as "(null)", so a log line shows that null was passed. Response
// headers go through here too, so null headers come back to the test as that text.
std::string Text(LPCWSTR text) { return text != nullptr ? Narrow(text) : std::string("(null)"); }

// Strings handed out through a COM out parameter belong to the caller, who frees them with
// CoTaskMemFree, so each getter makes a fresh copy with that allocator. The extra element holds
// the terminator: "abc" takes 4 * 2 = 8 bytes.
LPWSTR TaskText(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  return copy;
}

// Counts its references and answers QueryInterface for IUnknown and the ids given.
template <typename Interface>
class Fake : public Interface {
 public:
  // Follows the COM rules: a hit hands out a counted reference, a miss sets the out pointer to
  // null. A class that doesn't override Answers is known by IUnknown alone.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (::IsEqualGUID(id, IID_IUnknown) || Answers(id)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member is gone once the object has deleted
    // itself. The virtual destructor makes that delete reach the derived class's members.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Fake() = default;
  virtual bool Answers(REFIID) const { return false; }
  // The name goes into the call log, so a test that compares the log sees that the shell used a
  // method the fake doesn't model. The caller gets E_NOTIMPL.
  static HRESULT Unexpected(const char* name) {
    Record(std::string("unexpected ") + name);
    return E_NOTIMPL;
  }

 private:
  // Starts at 1, the creator's reference. Own adopts exactly that one; an extra AddRef at creation
  // would keep the object alive for good.
  std::atomic<ULONG> references_{1};
};

// Takes over the first reference of a newly made object. For a pointer borrowed from a caller, the
// code here calls AddRef first and then Adopt, so that the caller's own reference stays intact.
template <typename Interface>
ComPtr<Interface> Own(Interface* made) {
  return ComPtr<Interface>::Adopt(made);
}

// Overrides a method by recording its name and failing. The remaining arguments are the bare
// parameter types and must match the interface exactly, or `override` stops the build; they may be
// left out, as in UNEXPECTED(Reload).
#define UNEXPECTED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return Unexpected(#name); }

// ---- the runtime's thread ----

DWORD ui_thread = 0;
// The message-only window through which work reaches the runtime's thread. MakePump sets it
// together with ui_thread, and the two must always describe the same thread.
HWND pump = nullptr;

// Runs on the thread that created the window, whoever sent the message; this is what moves the
// work across. That thread has to dispatch messages, or neither posted nor sent work runs.
LRESULT CALLBACK PumpProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunWork) {
    auto* work = reinterpret_cast<std::function<void()>*>(lparam);
    (*work)();
    if (wparam != 0) delete work;  // posted work is owned by the message
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// One per environment's thread: a window ends with the thread that made it, and each test's shell runs
// on a thread of its own.
void MakePump() {
  // The thread id alone is not enough: Windows may give the id of an ended thread to a new one,
  // while the old window went away with its thread. IsWindow catches that case.
  if (pump != nullptr && ui_thread == ::GetCurrentThreadId() && ::IsWindow(pump)) return;
  // From the second pump on, the class is already registered and RegisterClassW fails. Its result
  // is not looked at, because the window can be made from the class that exists.
  WNDCLASSW pump_class{};
  pump_class.lpfnWndProc = PumpProcedure;
  pump_class.hInstance = ::GetModuleHandleW(nullptr);
  pump_class.lpszClassName = L"FakeWebView2Pump";
  ::RegisterClassW(&pump_class);
  // HWND_MESSAGE makes a window that is never shown and gets no broadcasts, only messages
  // addressed to it. It belongs to the calling thread, which thereby becomes the runtime's thread.
  pump = ::CreateWindowExW(0, L"FakeWebView2Pump", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
  ui_thread = ::GetCurrentThreadId();
}

// Later on the runtime's thread, as the runtime answers its asynchronous calls.
void Post(std::function<void()> work) {
  ::PostMessageW(pump, kRunWork, 1, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

// Now, on the runtime's thread, from a test's thread.
void RunOnRuntimeThread(std::function<void()> work) {
  // On the runtime's thread the work runs directly. From elsewhere SendMessageW returns only after
  // the window procedure has run it, so passing the address of the local `work` is enough, and
  // lambdas given here may capture the caller's locals by reference.
  if (::GetCurrentThreadId() == ui_thread) return work();
  ::SendMessageW(pump, kRunWork, 0, reinterpret_cast<LPARAM>(&work));
}

// ---- event arguments ----

class NavigationArgs final : public Fake<wv::NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, bool by_user) : uri_(std::move(uri)), by_user_(by_user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = TaskText(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = by_user_ ? TRUE : FALSE;
    return S_OK;
  }
  UNEXPECTED(get_IsRedirected, BOOL*)
  UNEXPECTED(get_RequestHeaders, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    // The flag is shared by the handlers of one event: a later handler can read or overwrite what
    // an earlier one set. The raising side reads it through cancelled() after the last handler has
    // returned.
    cancel_ = cancel;
    return S_OK;
  }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::wstring uri_;
  bool by_user_;
  BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Fake<wv::NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool by_user) : uri_(std::move(uri)), by_user_(by_user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = TaskText(uri_);
    return S_OK;
  }
  UNEXPECTED(put_NewWindow, wv::WebView*)
  UNEXPECTED(get_NewWindow, wv::WebView**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    // As with cancelling a navigation, the value left by the last handler counts, and
    // RaiseNewWindow reports it to the test.
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = by_user_ ? TRUE : FALSE;
    return S_OK;
  }
  bool handled() const { return handled_ != FALSE; }

 private:
  std::wstring uri_;
  bool by_user_;
  BOOL handled_ = FALSE;
};

class MessageArgs final : public Fake<wv::WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = TaskText(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = TaskText(json_);
    return S_OK;
  }
  UNEXPECTED(TryGetWebMessageAsString, LPWSTR*)

 private:
  std::wstring source_;
  std::wstring json_;
};

class Request final : public Fake<wv::WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = TaskText(uri_);
    return S_OK;
  }
  UNEXPECTED(put_Uri, LPCWSTR)
  UNEXPECTED(get_Method, LPWSTR*)

 private:
  std::wstring uri_;
};

// Keeps what the shell passed to CreateWebResourceResponse. The fields are public because
// FakeWebView2Request reads them directly, without going through COM.
class Response final : public Fake<wv::WebResourceResponse> {
 public:
  Response(std::string made_body, int made_status, std::string made_headers)
      : body(std::move(made_body)), status(made_status), headers(std::move(made_headers)) {}
  std::string body;
  int status;
  std::string headers;
};

class ResourceArgs final : public Fake<wv::WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri)
      : request_(Own<wv::WebResourceRequest>(new Request(std::move(uri)))) {}
  HRESULT STDMETHODCALLTYPE get_Request(wv::WebResourceRequest** request) override {
    // The caller will release the pointer it gets, so it needs a reference of its own beside the
    // one request_ keeps.
    request_->AddRef();
    *request = request_.get();
    return S_OK;
  }
  UNEXPECTED(get_Response, wv::WebResourceResponse**)
  HRESULT STDMETHODCALLTYPE put_Response(wv::WebResourceResponse* response) override {
    // The handler keeps its own reference and may drop it right after this call, so the arguments
    // take another. Null is accepted and leaves no response.
    if (response != nullptr) response->AddRef();
    response_ = ComPtr<wv::WebResourceResponse>::Adopt(response);
    return S_OK;
  }
  // The downcast relies on the response having been made by this fake's CreateWebResourceResponse;
  // the shell has to put such an object, not one of its own.
  Response* response() const { return static_cast<Response*>(response_.get()); }

 private:
  ComPtr<wv::WebResourceRequest> request_;
  ComPtr<wv::WebResourceResponse> response_;
};

// ---- settings, view, controller, environment ----

class Settings final : public Fake<wv::Settings> {
 public:
// Makes one settings property: reading it is unexpected, writing it leaves a line in the log. For
// example, put_IsScriptEnabled(FALSE) records "setting IsScriptEnabled off". The value itself is
// not stored.
#define SETTING(name)                                                            \
  UNEXPECTED(get_##name, BOOL*)                                                  \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                    \
    Record(std::string("setting " #name " ") + (value != FALSE ? "on" : "off")); \
    return S_OK;                                                                 \
  }
  SETTING(IsScriptEnabled)
  SETTING(IsWebMessageEnabled)
  SETTING(AreDefaultScriptDialogsEnabled)
  SETTING(IsStatusBarEnabled)
  SETTING(AreDevToolsEnabled)
  SETTING(AreDefaultContextMenusEnabled)
  SETTING(AreHostObjectsAllowed)
  SETTING(IsZoomControlEnabled)
  SETTING(IsBuiltInErrorPageEnabled)
#undef SETTING
};

// The handlers of one event, in the order they were added, which is also the order they are
// invoked in. Each is held by a counted reference for as long as the view lives.
template <typename Handler>
struct Handlers {
  std::vector<ComPtr<Handler>> list;
  HRESULT Add(Handler* handler, wv::EventToken* token) {
    handler->AddRef();
    list.push_back(ComPtr<Handler>::Adopt(handler));
    // Tokens count from 1 within one list, so the first handler of two different events gets 1 in
    // both. Nothing looks a token up, since the remove_ methods are unexpected calls.
    token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
  }
};

class WebView final : public Fake<wv::WebView> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(wv::Settings** settings) override {
    settings_->AddRef();
    *settings = settings_.get();
    return S_OK;
  }
  UNEXPECTED(get_Source, LPWSTR*)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    Record("navigate " + Text(uri));
    // Copied because the posted work runs after this call has returned, when the caller's buffer
    // may be gone.
    const std::wstring target = uri;
    // The runtime asks the page's NavigationStarting handlers first, as for any navigation.
    Post([this, target] {
      // Nothing is fetched: "loaded" only marks that no handler cancelled. An allowed address
      // therefore leaves "navigate X" and later "loaded X", a cancelled one just "navigate X". The
      // false says that a program, not the user, started the navigation.
      if (!RaiseNavigation(target, false, navigation_)) Record("loaded " + Narrow(target));
    });
    return S_OK;
  }
  UNEXPECTED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::NavigationStartingEventHandler* handler,
                                                   wv::EventToken* token) override {
    Record("add NavigationStarting");
    return navigation_.Add(handler, token);
  }
  UNEXPECTED(remove_NavigationStarting, wv::EventToken)
  UNEXPECTED(add_ContentLoading, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_ContentLoading, wv::EventToken)
  UNEXPECTED(add_SourceChanged, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_SourceChanged, wv::EventToken)
  UNEXPECTED(add_HistoryChanged, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_HistoryChanged, wv::EventToken)
  UNEXPECTED(add_NavigationCompleted, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_NavigationCompleted, wv::EventToken)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv::NavigationStartingEventHandler* handler,
                                                        wv::EventToken* token) override {
    Record("add FrameNavigationStarting");
    return frame_navigation_.Add(handler, token);
  }
  UNEXPECTED(remove_FrameNavigationStarting, wv::EventToken)
  UNEXPECTED(add_FrameNavigationCompleted, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_FrameNavigationCompleted, wv::EventToken)
  UNEXPECTED(add_ScriptDialogOpening, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_ScriptDialogOpening, wv::EventToken)
  UNEXPECTED(add_PermissionRequested, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_PermissionRequested, wv::EventToken)
  UNEXPECTED(add_ProcessFailed, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_ProcessFailed, wv::EventToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown*) override {
    // The script is recorded but not run, and the completion handler in the second argument is not
    // called.
    Record("script " + Text(script));
    return S_OK;
  }
  UNEXPECTED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  UNEXPECTED(ExecuteScript, LPCWSTR, IUnknown*)
  UNEXPECTED(CapturePreview, int, IStream*, IUnknown*)
  UNEXPECTED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // The runtime refuses calls from any thread but its own.
    if (::GetCurrentThreadId() != ui_thread) {
      // The refusal is logged as well as returned, so a test can see it even if the shell drops
      // the HRESULT.
      Record("posted from another thread");
      return kWrongThread;
    }
    Record("posted " + Text(json));
    return S_OK;
  }
  UNEXPECTED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::WebMessageReceivedEventHandler* handler,
                                                   wv::EventToken* token) override {
    Record("add WebMessageReceived");
    return messages_.Add(handler, token);
  }
  UNEXPECTED(remove_WebMessageReceived, wv::EventToken)
  UNEXPECTED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  UNEXPECTED(get_BrowserProcessId, UINT32*)
  UNEXPECTED(get_CanGoBack, BOOL*)
  UNEXPECTED(get_CanGoForward, BOOL*)
  UNEXPECTED(GoBack)
  UNEXPECTED(GoForward)
  UNEXPECTED(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  UNEXPECTED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv::NewWindowRequestedEventHandler* handler,
                                                   wv::EventToken* token) override {
    Record("add NewWindowRequested");
    return new_windows_.Add(handler, token);
  }
  UNEXPECTED(remove_NewWindowRequested, wv::EventToken)
  UNEXPECTED(add_DocumentTitleChanged, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_DocumentTitleChanged, wv::EventToken)
  UNEXPECTED(get_DocumentTitle, LPWSTR*)
  UNEXPECTED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  UNEXPECTED(RemoveHostObjectFromScript, LPCWSTR)
  UNEXPECTED(OpenDevToolsWindow)
  UNEXPECTED(add_ContainsFullScreenElementChanged, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_ContainsFullScreenElementChanged, wv::EventToken)
  UNEXPECTED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv::WebResourceRequestedEventHandler* handler,
                                                     wv::EventToken* token) override {
    Record("add WebResourceRequested");
    return resources_.Add(handler, token);
  }
  UNEXPECTED(remove_WebResourceRequested, wv::EventToken)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    // The filter is only logged. RaiseResource hands every address to the handlers whether or not
    // a filter covers it, so a test checks the filter through this line.
    Record("filter " + Text(uri) + " " + std::to_string(context));
    return S_OK;
  }
  UNEXPECTED(RemoveWebResourceRequestedFilter, LPCWSTR, int)
  UNEXPECTED(add_WindowCloseRequested, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_WindowCloseRequested, wv::EventToken)

  // The events a test raises; true when a handler cancelled or handled it.
  bool RaiseNavigation(const std::wstring& uri, bool by_user, bool frame) {
    // Page and frame navigations have separate handler lists, so a handler added for one is not
    // asked about the other.
    return RaiseNavigation(uri, by_user, frame ? frame_navigation_ : navigation_);
  }
  bool RaiseNewWindow(const std::wstring& uri, bool by_user) {
    auto args = Own(new NewWindowArgs(uri, by_user));
    // Every handler is invoked, even after one has set the flag, and their HRESULTs are not looked
    // at. `args` holds a reference until the result has been read.
    for (auto& handler : new_windows_.list) handler->Invoke(this, args.get());
    return static_cast<NewWindowArgs*>(args.get())->handled();
  }
  void RaiseMessage(const std::wstring& source, const std::wstring& json) {
    auto args = Own<wv::WebMessageReceivedEventArgs>(new MessageArgs(source, json));
    for (auto& handler : messages_.list) handler->Invoke(this, args.get());
  }
  // The response a handler put, or null.
  ComPtr<wv::WebResourceResponse> RaiseResource(const std::wstring& uri) {
    auto args = Own(new ResourceArgs(uri));
    for (auto& handler : resources_.list) handler->Invoke(this, args.get());
    Response* response = static_cast<ResourceArgs*>(args.get())->response();
    // The arguments drop their reference when this function returns, so the result needs one of
    // its own.
    if (response != nullptr) response->AddRef();
    return ComPtr<wv::WebResourceResponse>::Adopt(response);
  }

 private:
  bool RaiseNavigation(const std::wstring& uri, bool by_user,
                       Handlers<wv::NavigationStartingEventHandler>& to) {
    auto args = Own(new NavigationArgs(uri, by_user));
    for (auto& handler : to.list) handler->Invoke(this, args.get());
    return static_cast<NavigationArgs*>(args.get())->cancelled();
  }

  ComPtr<wv::Settings> settings_ = Own<wv::Settings>(new Settings);
  Handlers<wv::NavigationStartingEventHandler> navigation_;
  Handlers<wv::NavigationStartingEventHandler> frame_navigation_;
  Handlers<wv::NewWindowRequestedEventHandler> new_windows_;
  Handlers<wv::WebMessageReceivedEventHandler> messages_;
  Handlers<wv::WebResourceRequestedEventHandler> resources_;
};

// The view of the controller made last, and the target of the events a test raises. It is empty
// until the first controller is made; closing a controller leaves it in place.
ComPtr<wv::WebView> current_view;

class Controller final : public Fake<wv::Controller2> {
 public:
  UNEXPECTED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    Record(std::string("visible ") + (visible != FALSE ? "yes" : "no"));
    return S_OK;
  }
  UNEXPECTED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Only the size is logged, not the position: left 10, top 20, right 810, bottom 620 gives
    // "bounds 800x600".
    Record("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
           std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  UNEXPECTED(get_ZoomFactor, double*)
  UNEXPECTED(put_ZoomFactor, double)
  UNEXPECTED(add_ZoomFactorChanged, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_ZoomFactorChanged, wv::EventToken)
  UNEXPECTED(SetBoundsAndZoomFactor, RECT, double)
  UNEXPECTED(MoveFocus, int)
  UNEXPECTED(add_MoveFocusRequested, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_MoveFocusRequested, wv::EventToken)
  UNEXPECTED(add_GotFocus, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_GotFocus, wv::EventToken)
  UNEXPECTED(add_LostFocus, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_LostFocus, wv::EventToken)
  UNEXPECTED(add_AcceleratorKeyPressed, IUnknown*, wv::EventToken*)
  UNEXPECTED(remove_AcceleratorKeyPressed, wv::EventToken)
  UNEXPECTED(get_ParentWindow, HWND*)
  UNEXPECTED(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    Record("parent moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    Record("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::WebView** view) override {
    view_->AddRef();
    *view = view_.get();
    return S_OK;
  }
  UNEXPECTED(get_DefaultBackgroundColor, wv::Color*)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::Color color) override {
    // Alpha comes first: a=255, r=16, g=32, b=48 gives "background 255,16,32,48".
    Record("background " + std::to_string(color.a) + "," + std::to_string(color.r) + "," +
           std::to_string(color.g) + "," + std::to_string(color.b));
    return S_OK;
  }

 protected:
  // One object serves both ids, because Controller2 extends Controller and the same pointer is
  // valid for either. The completion handler is given the base interface, and the shell can ask it
  // for the newer one.
  bool Answers(REFIID id) const override {
    return ::IsEqualGUID(id, wv::kControllerID) || ::IsEqualGUID(id, wv::kController2ID);
  }

 private:
  // Taken from the global when the controller is constructed, so the view has to be in place
  // before that.
  ComPtr<wv::WebView> view_ = current_view;
};

class Environment final : public Fake<wv::Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                         wv::ControllerCompletedHandler* handler) override {
    Record(std::string("controller for ") + (::IsWindow(parent) ? "a window" : "no window"));
    // The handler is invoked after this call has returned, so the posted work must hold a
    // reference; the caller may release its own at once. The lambda's copy of `owned` carries it.
    handler->AddRef();
    auto owned = ComPtr<wv::ControllerCompletedHandler>::Adopt(handler);
    Post([owned] {
      // The view comes first, since the Controller constructor copies current_view. The other
      // order would give the controller the previous view, or none.
      current_view = Own<wv::WebView>(new WebView);
      auto controller = Own<wv::Controller>(new Controller);
      owned->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      wv::WebResourceResponse** response) override {
    std::string body;
    // Reads from the stream's current position until a read fails or yields nothing. A body of
    // 5000 bytes arrives as 4096, then 904, then 0. Without a stream the body stays empty.
    if (content != nullptr) {
      char buffer[4096];
      ULONG read = 0;
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) body.append(buffer, read);
    }
    Record("response " + std::to_string(status) + " " + Text(reason));
    *response = new Response(std::move(body), status, Text(headers));
    return S_OK;
  }
};

// Null until a controller has been made. The cast holds because nothing but a WebView from this
// file is ever stored in current_view.
WebView* View() { return static_cast<WebView*>(current_view.get()); }

// Copies what fits and always terminates it: "hello" into a buffer of 4 gives "hel" and the
// terminator. With no buffer it does nothing, which lets a caller ask for a length only.
void CopyOut(const std::string& text, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::copy_n(text.data(), length, out);
  out[length] = '\0';
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running, int runtime_kind,
                                                LPCWSTR user_data_folder, IUnknown* options,
                                                wv::EnvironmentCompletedHandler* handler) {
  // Has to come before Post, which needs the window. The thread that makes this call becomes the
  // runtime's thread.
  MakePump();
  Record("create check=" + std::to_string(check_running ? 1 : 0) + " kind=" + std::to_string(runtime_kind) +
         " folder=" + Text(user_data_folder) + " options=" + (options != nullptr ? "some" : "none"));
  char failure[32] = {};
  // Any non-empty value turns the failure on. A value too long for the buffer counts too, as the
  // function then returns the size it needs. The call itself still succeeds; the failure reaches
  // the handler later.
  if (::GetEnvironmentVariableA("FAKE_WEBVIEW2_FAIL", failure, sizeof failure) > 0) {
    handler->AddRef();
    auto owned = ComPtr<wv::EnvironmentCompletedHandler>::Adopt(handler);
    Post([owned] { owned->Invoke(E_FAIL, nullptr); });
    return S_OK;
  }
  handler->AddRef();
  auto owned = ComPtr<wv::EnvironmentCompletedHandler>::Adopt(handler);
  Post([owned] {
    auto environment = Own<wv::Environment>(new Environment);
    owned->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

// Every call so far, one a line.
__declspec(dllexport) int FakeWebView2Calls(char* out, int size) {
  std::string text;
  {
    const std::lock_guard lock(calls_mutex);
    for (const std::string& call : calls) text += call + "\n";
  }
  CopyOut(text, out, size);
  // The full length without the terminator, even if less was copied. FakeRuntime::Calls first
  // passes no buffer to learn it, then allocates one more: "close\n" gives 6, so 7 bytes.
  return static_cast<int>(text.size());
}

__declspec(dllexport) void FakeWebView2Forget() {
  // Empties the log alone. The view and its handlers stay, so a test can forget the start-up calls
  // and go on raising events.
  const std::lock_guard lock(calls_mutex);
  calls.clear();
}

// The events, raised on the runtime's thread. Each answers -1 while there is no view yet.
__declspec(dllexport) int FakeWebView2Navigate(LPCWSTR uri, BOOL by_user, BOOL frame) {
  // Stays -1 without a view; otherwise 1 when the event ended cancelled and 0 when it didn't,
  // which includes a view with no handlers.
  int cancelled = -1;
  const std::wstring target = uri;
  RunOnRuntimeThread([&] {
    if (View() != nullptr)
      cancelled = View()->RaiseNavigation(target, by_user != FALSE, frame != FALSE) ? 1 : 0;
  });
  return cancelled;
}

__declspec(dllexport) int FakeWebView2NewWindow(LPCWSTR uri, BOOL by_user) {
  int handled = -1;
  const std::wstring target = uri;
  RunOnRuntimeThread([&] {
    if (View() != nullptr) handled = View()->RaiseNewWindow(target, by_user != FALSE) ? 1 : 0;
  });
  return handled;
}

__declspec(dllexport) int FakeWebView2Message(LPCWSTR source, LPCWSTR json) {
  int sent = -1;
  const std::wstring from = source;
  const std::wstring text = json;
  RunOnRuntimeThread([&] {
    if (View() == nullptr) return;
    View()->RaiseMessage(from, text);
    // Says that there was a view to raise the message on, not that a handler was there or accepted
    // it.
    sent = 1;
  });
  return sent;
}

// The status of the response a handler gave (0 for none), its body and its headers.
__declspec(dllexport) int FakeWebView2Request(LPCWSTR uri, char* body, int body_size, char* headers,
                                              int headers_size) {
  // Three outcomes: -1 without a view, 0 when no handler put a response, otherwise the response's
  // status. In the first two the buffers are left untouched, so the caller has to clear them
  // beforehand, as FakeRuntime::Request does.
  int status = -1;
  const std::wstring target = uri;
  RunOnRuntimeThread([&] {
    if (View() == nullptr) return;
    const auto response = View()->RaiseResource(target);
    status = 0;
    if (!response) return;
    const auto* made = static_cast<const Response*>(response.get());
    status = made->status;
    // Cut to the buffer if need be, and the length is not reported: the caller finds the end by
    // the terminator, so a body with a zero byte reads as ending there.
    CopyOut(made->body, body, body_size);
    CopyOut(made->headers, headers, headers_size);
  });
  return status;
}

}  // extern "C"
