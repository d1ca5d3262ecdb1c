// The few WebView2 interfaces the window shell uses, declared here because the runtime comes without
// headers for our compiler. Each interface lists every method up to the last one we call, in the
// order of the runtime's virtual table (the generated bindings' order; the reference pages list
// methods alphabetically, which is not that order). A method we never call keeps its slot with a
// plain pointer where its argument would be. webview2_slots_test checks every slot against a table
// taken from a second source.
#pragma once

// clang-format off
#include <windows.h>  // first: the other system headers build on it
#include <unknwn.h>
// clang-format on

#include <cstdint>

// COM objects end through Release, never through delete: the interfaces have no destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brenvault::desktop::webview2 {

// EventRegistrationToken of the runtime: one 64-bit value.
struct EventToken {
  // Filled in by an add_... call and passed by value to the matching remove_... call, so it must
  // be kept for as long as the handler may need to be unregistered.
  std::int64_t value;
};

// COREWEBVIEW2_COLOR: passed by value.
struct Color {
  // Alpha comes first, unlike in WindowSettings, where it is last. That struct's default of red 0,
  // green 0, blue 0, alpha 255 is therefore {255, 0, 0, 0} here; filling the fields by position in
  // the other order would give a transparent colour.
  BYTE a;
  BYTE r;
  BYTE g;
  BYTE b;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kAllResources = 0;

// The interfaces refer to each other in a circle: WebView takes a NavigationStartingEventHandler,
// whose Invoke takes a WebView. Pointers to incomplete types are enough for these signatures, so
// the names are declared ahead.
struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct NavigationStartingEventArgs;
struct NewWindowRequestedEventArgs;
struct WebMessageReceivedEventArgs;
struct WebResourceRequestedEventArgs;
struct WebResourceRequest;
struct WebResourceResponse;

// Handlers: objects of ours the runtime calls back.
struct EnvironmentCompletedHandler : IUnknown {
  // Invoke sits in slot 3, after IUnknown's three methods. Check `result` before using
  // `environment`. The pointer is borrowed for the call: keeping it needs an AddRef, and
  // ComPtr::Adopt alone would later release a reference that was never taken.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Environment* environment) = 0;
};
struct ControllerCompletedHandler : IUnknown {
  // Arrives through the message loop of the thread that asked for the controller, so that thread
  // must keep pumping messages until then. The controller is borrowed here too and needs an AddRef
  // to outlive the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Controller* controller) = 0;
};
// One handler type serves both the page's navigations and those of its frames, because
// add_NavigationStarting and add_FrameNavigationStarting both take it.
struct NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NavigationStartingEventArgs* args) = 0;
};
struct NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NewWindowRequestedEventArgs* args) = 0;
};
struct WebMessageReceivedEventHandler : IUnknown {
  // With ComHandler, the template arguments after the identifier must be exactly these parameter
  // types, WebView* and WebMessageReceivedEventArgs*; otherwise its Invoke overrides nothing and
  // does not compile.
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, WebMessageReceivedEventArgs* args) = 0;
};
struct WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, WebResourceRequestedEventArgs* args) = 0;
};

// ICoreWebView2Environment
struct Environment : IUnknown {
  // Returns before the controller exists. The HRESULT tells only whether creation could start; a
  // later failure reaches the handler's `result`, so both need checking.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ControllerCompletedHandler* handler) = 0;
  // Synchronous, unlike the controller's creation: `response` receives a reference the caller
  // owns, which fits ComPtr::Put. The headers are one text, with CRLF between the lines.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status_code,
                                                              LPCWSTR reason_phrase, LPCWSTR headers,
                                                              WebResourceResponse** response) = 0;
};

// ICoreWebView2Controller
struct Controller : IUnknown {
  // IUnknown fills slots 0 to 2, so this is slot 3 and get_CoreWebView2 is slot 25. A call is made
  // by slot number alone: moving or dropping a line still compiles but makes the later calls land
  // on the wrong method.
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle is in the parent window's client coordinates and does not follow the parent's
  // size, so the host must set it again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  // Even a placeholder needs arguments of the right size. On 32-bit x86 this calling convention
  // has the callee pop the arguments, so a wrong size would unbalance the stack. A handler pointer
  // fits any handler interface, while the token in the remove_... methods must stay a 64-bit
  // value.
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  // The runtime's enumeration travels as a 32-bit int, as do the image format and the resource
  // context in WebView.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the web view down. Release merely drops one reference, so it is no substitute while
  // others still hold the controller.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The way from the controller to the page. It hands out an owned reference, so the result is to
  // be adopted or received through ComPtr::Put.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** web_view) = 0;
};

// ICoreWebView2Controller2: the colour shown before the page paints.
struct Controller2 : Controller {
  // Slot 26, directly after the 26 slots inherited from Controller, so a method added to or taken
  // from that base shifts this one. Get the pointer through QueryInterface with kController2ID
  // rather than by a cast: a runtime without this interface then answers with a failure instead of
  // running off its table.
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// ICoreWebView2
struct WebView : IUnknown {
  // Slot 3, the first after IUnknown; the returned settings object is an owned reference.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // Raised before the navigation proceeds, which is why its handler can still read the target and
  // cancel it.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingEventHandler* handler,
                                                           EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;
  // Frames get the same rule as the page itself.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingEventHandler* handler,
                                                                EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;
  // Affects documents created after the registration, where the script runs before the page's own
  // scripts. Registration completes asynchronously, so a navigation that depends on the script
  // should wait for the handler. The handler also receives the id that the remove call takes.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                        IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The page receives the parsed value here, but plain text from PostWebMessageAsString. Web-view
  // calls belong on the thread that created the view, so a BridgeReply answered on another thread
  // has to be moved there first.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // Slot 34. Receives what the page sends with window.chrome.webview.postMessage, provided that
  // web messages are enabled in Settings.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedEventHandler* handler,
                                                           EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                               IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, IUnknown** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Slot 44; raised when the page asks for another window, for example through window.open or a
  // link with a new target.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedEventHandler* handler,
                                                           EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown* handler,
                                                                         EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;
  // Slot 55. Registering the handler is not enough: the event is raised only for requests that
  // match a filter added with AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebResourceRequestedEventHandler* handler,
                                                             EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken token) = 0;
  // `uri` may contain wildcards, so one filter can cover a whole origin, and kAllResources then
  // takes in each kind of resource. Removing a filter needs the same pair of values.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int resource_context) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int resource_context) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnknown* handler, EventToken* token) = 0;
  // Slot 60, which makes 61 slots with IUnknown's three. Methods can be left out after the end of
  // a table, but not in its middle.
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken token) = 0;
};

// ICoreWebView2Settings
struct Settings : IUnknown {
  // Each getter comes directly before its setter, so getters have the odd slots from 3 and setters
  // the even ones from 4. Swapping a pair would pass a BOOL where the runtime expects an address
  // to write to.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* enabled) = 0;
  // When this is off, messages from the page do not reach the WebMessageReceived handler, and the
  // page gets none posted by the host.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;
  // Slot 20: nine pairs, after IUnknown's three methods, fill slots 3 to 20.
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;
};

// ICoreWebView2NavigationStartingEventArgs
struct NavigationStartingEventArgs : IUnknown {
  // The text is allocated with CoTaskMemAlloc and belongs to the caller; TakeTaskText in com.h
  // copies and frees it. The same goes for the other LPWSTR* results here.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // BOOL is a 32-bit integer, so the receiving variable must not be a C++ bool: the runtime would
  // write four bytes into one.
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  // Slot 8. To stop the navigation it must be set before the handler's Invoke returns.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// ICoreWebView2NewWindowRequestedEventArgs
struct NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(WebView* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(WebView** window) = 0;
  // TRUE keeps the runtime from opening a window of its own. Without a web view given to
  // put_NewWindow, the request then opens nothing.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;
};

// ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that sent the message, which lets a handler tell its own page from
  // another one.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string, so the HRESULT must be checked. For
  // a posted string hi, this yields the two letters, while get_WebMessageAsJson yields them inside
  // quotation marks.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// ICoreWebView2WebResourceRequestedEventArgs
struct WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(WebResourceResponse** response) = 0;
  // Answers the request with a response made by CreateWebResourceResponse. If none is set, the
  // request goes on as it would without the handler.
  virtual HRESULT STDMETHODCALLTYPE put_Response(WebResourceResponse* response) = 0;
};

// ICoreWebView2WebResourceRequest
struct WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

// ICoreWebView2WebResourceResponse: made by the environment and handed back; never called.
struct WebResourceResponse : IUnknown {};

// The interface identifiers (the runtime asks our handlers for theirs).
inline constexpr GUID kEnvironmentID = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID kControllerID = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// Passed to QueryInterface on a Controller to reach Controller2 and its background colour.
inline constexpr GUID kController2ID = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kWebViewID = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID kSettingsID = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Goes with EnvironmentCompletedHandler as ComHandler's kID. A handler paired with another
// interface's identifier would answer E_NOINTERFACE when the runtime asks for this one. The
// identifiers below pair with their handlers in the same way.
inline constexpr GUID kEnvironmentCompletedHandlerID = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kControllerCompletedHandlerID = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// Also the right identifier for a handler of frame navigations, since both events share the
// interface.
inline constexpr GUID kNavigationStartingEventHandlerID = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kNewWindowRequestedEventHandlerID = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kWebMessageReceivedEventHandlerID = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kWebResourceRequestedEventHandlerID = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};

// The runtime DLL's export that creates an environment: (check for a running browser of the same
// folder, runtime kind, user data folder, options or null, completed handler).
enum class RuntimeKind : int { kInstalled = 0, kFixedFolder = 1 };
using CreateEnvironmentFunction = HRESULT(STDMETHODCALLTYPE*)(bool, RuntimeKind, LPCWSTR, IUnknown*,
                                                              EnvironmentCompletedHandler*);
// A narrow string because GetProcAddress takes export names as char text, even in a program that
// otherwise uses UTF-16. Its result must be cast to CreateEnvironmentFunction, and the compiler
// cannot check that the signature matches the export.
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace brenvault::desktop::webview2

#pragma GCC diagnostic pop
