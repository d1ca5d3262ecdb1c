// The declared WebView2 interfaces against their virtual tables as a second source has them: the
// positions below are transcribed from the Go declarations of wailsapp/go-webview2 (pkg/edge), which
// run against the real runtime; our declarations follow the generated bindings (leaanthony/idl2go,
// from the runtime's IDL). A method in the wrong place would call the wrong function, and only on a
// real machine: a fake that shares our declarations cannot see it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/windows/webview2.h"

namespace wv = brenvault::desktop::webview2;

namespace {

// g++ (mingw-w64 included) follows the Itanium C++ ABI: a pointer to a virtual member function holds
// 1 + the byte offset of the method's entry in the virtual table.
template <typename Method>
std::size_t SlotOf(Method method) {
  // On this ABI a pointer to a member function is a pair of machine words, and this struct names
  // them so the first can be read as a number. The field order matters: the function word comes
  // first and the adjustment second, and exchanging them would make every row report a meaningless
  // position.
  struct Representation {
    // For a virtual method this is an odd number, since table offsets are multiples of the pointer
    // size and 1 is added. For a method that is not virtual it is the address of the function
    // itself, so such a method would come out as a huge position and fail its row instead of
    // passing by chance.
    std::uintptr_t pointer;
    // What is added to the object pointer before its table is read. The result leaves it out, so
    // the position returned counts within the table that this adjustment leads to. An interface
    // with a single chain of bases has just one table, and there the count runs from its very
    // first entry.
    std::ptrdiff_t adjustment;
  };
  // Stops the build on a compiler with another layout. MSVC, for instance, makes this pointer one
  // word wide for a class with single inheritance, and the copy below would then read past the end
  // of the argument. A failed build is easier to understand than wrong positions at run time.
  static_assert(sizeof(Method) == sizeof(Representation));
  // Starts as zeros so that it never holds indeterminate values. The copy that follows overwrites
  // both fields, because the two sizes were just proved equal.
  Representation raw{};
  // The language has no cast from a member pointer to an integer, and reading it through an
  // unrelated pointer type would break the aliasing rules. Copying the bytes is the well-defined
  // way to look inside, and member pointers are trivially copyable, as memcpy needs.
  std::memcpy(&raw, &method, sizeof raw);
  // Takes off the marker 1, then turns bytes into entries, each one pointer wide. With 8-byte
  // pointers the sixth entry has offset 40, so the word is 41 and (41 - 1) / 8 gives 5. With
  // 4-byte pointers it is 21 and the result is again 5, which is why one list of positions serves
  // both widths. The very first entry has the word 1 and gives 0.
  return (raw.pointer - 1) / sizeof(void*);
}

// One row of the comparison. Positions count from 0 over the whole table, inherited entries
// included: the three methods of IUnknown take 0 to 2, so the first method an interface adds
// itself is at 3. Rows are filled by field order without names, so a new field belongs at the end,
// or each row has to change with it.
struct Slot {
  // The full COM name of the interface, where our declaration has a shorter one: ICoreWebView2 is
  // checked through wv::WebView, for example. It is used in the failure message alone and points
  // to a string literal, so nothing has to free it.
  const char* interface_name;
  // The method in the spelling of the second source, such as GetSettings for our get_Settings or
  // AddNavigationStarting for add_NavigationStarting. It takes no part in the comparison, so
  // whoever adds a row must see to it that this name and the member pointer at the end of the row
  // mean the same method.
  const char* method;
  // The position from the second source, typed in as a plain number. It must not be computed from
  // our own declarations or copied from a failing run, since the test would then compare the
  // header with itself and could no longer find a method in the wrong place.
  std::size_t expected;
  // The position our header gives the method, computed by SlotOf while the array is built. It has
  // the same type as the expected one, so exchanging the two in a row still compiles and only
  // makes the failure message read the wrong way round.
  std::size_t declared;
};

// Needs no runtime, window or COM object: taking the address of a method is enough to learn its
// position. One extra virtual method between get_Source at 4 and Navigate at 5 would move Navigate
// to 6 and each later method of that interface up by one, while two exchanged neighbours fail as a
// pair. Only positions are compared, so parameter types have to be checked against the IDL
// separately.
TEST(WebView2SlotsTest, EveryDeclaredMethodSitsWhereTheRuntimeHasIt) {
  // Rows are grouped by interface and rise within each group, and the count starts again at 3 for
  // each interface derived from IUnknown. The cast on QueryInterface picks the overload with two
  // parameters, whose address would be ambiguous if the header also offers a template of that
  // name. Controller2 goes on after the 23 methods of the interface it extends, at 3 to 25, so its
  // own pair has 26 and 27. In the new-window arguments the put methods stand before the get
  // methods, unlike the other pairs here.
  const Slot slots[] = {
      {"IUnknown", "QueryInterface", 0,
       SlotOf(
           static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface))},
      {"IUnknown", "AddRef", 1, SlotOf(&wv::WebView::AddRef)},
      {"IUnknown", "Release", 2, SlotOf(&wv::WebView::Release)},
      {"ICoreWebView2", "GetSettings", 3, SlotOf(&wv::WebView::get_Settings)},
      {"ICoreWebView2", "GetSource", 4, SlotOf(&wv::WebView::get_Source)},
      {"ICoreWebView2", "Navigate", 5, SlotOf(&wv::WebView::Navigate)},
      {"ICoreWebView2", "NavigateToString", 6, SlotOf(&wv::WebView::NavigateToString)},
      {"ICoreWebView2", "AddNavigationStarting", 7, SlotOf(&wv::WebView::add_NavigationStarting)},
      {"ICoreWebView2", "RemoveNavigationStarting", 8, SlotOf(&wv::WebView::remove_NavigationStarting)},
      {"ICoreWebView2", "AddContentLoading", 9, SlotOf(&wv::WebView::add_ContentLoading)},
      {"ICoreWebView2", "RemoveContentLoading", 10, SlotOf(&wv::WebView::remove_ContentLoading)},
      {"ICoreWebView2", "AddSourceChanged", 11, SlotOf(&wv::WebView::add_SourceChanged)},
      {"ICoreWebView2", "RemoveSourceChanged", 12, SlotOf(&wv::WebView::remove_SourceChanged)},
      {"ICoreWebView2", "AddHistoryChanged", 13, SlotOf(&wv::WebView::add_HistoryChanged)},
      {"ICoreWebView2", "RemoveHistoryChanged", 14, SlotOf(&wv::WebView::remove_HistoryChanged)},
      {"ICoreWebView2", "AddNavigationCompleted", 15, SlotOf(&wv::WebView::add_NavigationCompleted)},
      {"ICoreWebView2", "RemoveNavigationCompleted", 16, SlotOf(&wv::WebView::remove_NavigationCompleted)},
      {"ICoreWebView2", "AddFrameNavigationStarting", 17, SlotOf(&wv::WebView::add_FrameNavigationStarting)},
      {"ICoreWebView2", "RemoveFrameNavigationStarting", 18,
       SlotOf(&wv::WebView::remove_FrameNavigationStarting)},
      {"ICoreWebView2", "AddFrameNavigationCompleted", 19,
       SlotOf(&wv::WebView::add_FrameNavigationCompleted)},
      {"ICoreWebView2", "RemoveFrameNavigationCompleted", 20,
       SlotOf(&wv::WebView::remove_FrameNavigationCompleted)},
      {"ICoreWebView2", "AddScriptDialogOpening", 21, SlotOf(&wv::WebView::add_ScriptDialogOpening)},
      {"ICoreWebView2", "RemoveScriptDialogOpening", 22, SlotOf(&wv::WebView::remove_ScriptDialogOpening)},
      {"ICoreWebView2", "AddPermissionRequested", 23, SlotOf(&wv::WebView::add_PermissionRequested)},
      {"ICoreWebView2", "RemovePermissionRequested", 24, SlotOf(&wv::WebView::remove_PermissionRequested)},
      {"ICoreWebView2", "AddProcessFailed", 25, SlotOf(&wv::WebView::add_ProcessFailed)},
      {"ICoreWebView2", "RemoveProcessFailed", 26, SlotOf(&wv::WebView::remove_ProcessFailed)},
      {"ICoreWebView2", "AddScriptToExecuteOnDocumentCreated", 27,
       SlotOf(&wv::WebView::AddScriptToExecuteOnDocumentCreated)},
      {"ICoreWebView2", "RemoveScriptToExecuteOnDocumentCreated", 28,
       SlotOf(&wv::WebView::RemoveScriptToExecuteOnDocumentCreated)},
      {"ICoreWebView2", "ExecuteScript", 29, SlotOf(&wv::WebView::ExecuteScript)},
      {"ICoreWebView2", "CapturePreview", 30, SlotOf(&wv::WebView::CapturePreview)},
      {"ICoreWebView2", "Reload", 31, SlotOf(&wv::WebView::Reload)},
      {"ICoreWebView2", "PostWebMessageAsJson", 32, SlotOf(&wv::WebView::PostWebMessageAsJson)},
      {"ICoreWebView2", "PostWebMessageAsString", 33, SlotOf(&wv::WebView::PostWebMessageAsString)},
      {"ICoreWebView2", "AddWebMessageReceived", 34, SlotOf(&wv::WebView::add_WebMessageReceived)},
      {"ICoreWebView2", "RemoveWebMessageReceived", 35, SlotOf(&wv::WebView::remove_WebMessageReceived)},
      {"ICoreWebView2", "CallDevToolsProtocolMethod", 36, SlotOf(&wv::WebView::CallDevToolsProtocolMethod)},
      {"ICoreWebView2", "GetBrowserProcessId", 37, SlotOf(&wv::WebView::get_BrowserProcessId)},
      {"ICoreWebView2", "GetCanGoBack", 38, SlotOf(&wv::WebView::get_CanGoBack)},
      {"ICoreWebView2", "GetCanGoForward", 39, SlotOf(&wv::WebView::get_CanGoForward)},
      {"ICoreWebView2", "GoBack", 40, SlotOf(&wv::WebView::GoBack)},
      {"ICoreWebView2", "GoForward", 41, SlotOf(&wv::WebView::GoForward)},
      {"ICoreWebView2", "GetDevToolsProtocolEventReceiver", 42,
       SlotOf(&wv::WebView::GetDevToolsProtocolEventReceiver)},
      {"ICoreWebView2", "Stop", 43, SlotOf(&wv::WebView::Stop)},
      {"ICoreWebView2", "AddNewWindowRequested", 44, SlotOf(&wv::WebView::add_NewWindowRequested)},
      {"ICoreWebView2", "RemoveNewWindowRequested", 45, SlotOf(&wv::WebView::remove_NewWindowRequested)},
      {"ICoreWebView2", "AddDocumentTitleChanged", 46, SlotOf(&wv::WebView::add_DocumentTitleChanged)},
      {"ICoreWebView2", "RemoveDocumentTitleChanged", 47, SlotOf(&wv::WebView::remove_DocumentTitleChanged)},
      {"ICoreWebView2", "GetDocumentTitle", 48, SlotOf(&wv::WebView::get_DocumentTitle)},
      {"ICoreWebView2", "AddHostObjectToScript", 49, SlotOf(&wv::WebView::AddHostObjectToScript)},
      {"ICoreWebView2", "RemoveHostObjectFromScript", 50, SlotOf(&wv::WebView::RemoveHostObjectFromScript)},
      {"ICoreWebView2", "OpenDevToolsWindow", 51, SlotOf(&wv::WebView::OpenDevToolsWindow)},
      {"ICoreWebView2", "AddContainsFullScreenElementChanged", 52,
       SlotOf(&wv::WebView::add_ContainsFullScreenElementChanged)},
      {"ICoreWebView2", "RemoveContainsFullScreenElementChanged", 53,
       SlotOf(&wv::WebView::remove_ContainsFullScreenElementChanged)},
      {"ICoreWebView2", "GetContainsFullScreenElement", 54,
       SlotOf(&wv::WebView::get_ContainsFullScreenElement)},
      {"ICoreWebView2", "AddWebResourceRequested", 55, SlotOf(&wv::WebView::add_WebResourceRequested)},
      {"ICoreWebView2", "RemoveWebResourceRequested", 56, SlotOf(&wv::WebView::remove_WebResourceRequested)},
      {"ICoreWebView2", "AddWebResourceRequestedFilter", 57,
       SlotOf(&wv::WebView::AddWebResourceRequestedFilter)},
      {"ICoreWebView2", "RemoveWebResourceRequestedFilter", 58,
       SlotOf(&wv::WebView::RemoveWebResourceRequestedFilter)},
      {"ICoreWebView2", "AddWindowCloseRequested", 59, SlotOf(&wv::WebView::add_WindowCloseRequested)},
      {"ICoreWebView2", "RemoveWindowCloseRequested", 60, SlotOf(&wv::WebView::remove_WindowCloseRequested)},
      {"ICoreWebView2Controller2", "GetIsVisible", 3, SlotOf(&wv::Controller2::get_IsVisible)},
      {"ICoreWebView2Controller2", "PutIsVisible", 4, SlotOf(&wv::Controller2::put_IsVisible)},
      {"ICoreWebView2Controller2", "GetBounds", 5, SlotOf(&wv::Controller2::get_Bounds)},
      {"ICoreWebView2Controller2", "PutBounds", 6, SlotOf(&wv::Controller2::put_Bounds)},
      {"ICoreWebView2Controller2", "GetZoomFactor", 7, SlotOf(&wv::Controller2::get_ZoomFactor)},
      {"ICoreWebView2Controller2", "PutZoomFactor", 8, SlotOf(&wv::Controller2::put_ZoomFactor)},
      {"ICoreWebView2Controller2", "AddZoomFactorChanged", 9,
       SlotOf(&wv::Controller2::add_ZoomFactorChanged)},
      {"ICoreWebView2Controller2", "RemoveZoomFactorChanged", 10,
       SlotOf(&wv::Controller2::remove_ZoomFactorChanged)},
      {"ICoreWebView2Controller2", "SetBoundsAndZoomFactor", 11,
       SlotOf(&wv::Controller2::SetBoundsAndZoomFactor)},
      {"ICoreWebView2Controller2", "MoveFocus", 12, SlotOf(&wv::Controller2::MoveFocus)},
      {"ICoreWebView2Controller2", "AddMoveFocusRequested", 13,
       SlotOf(&wv::Controller2::add_MoveFocusRequested)},
      {"ICoreWebView2Controller2", "RemoveMoveFocusRequested", 14,
       SlotOf(&wv::Controller2::remove_MoveFocusRequested)},
      {"ICoreWebView2Controller2", "AddGotFocus", 15, SlotOf(&wv::Controller2::add_GotFocus)},
      {"ICoreWebView2Controller2", "RemoveGotFocus", 16, SlotOf(&wv::Controller2::remove_GotFocus)},
      {"ICoreWebView2Controller2", "AddLostFocus", 17, SlotOf(&wv::Controller2::add_LostFocus)},
      {"ICoreWebView2Controller2", "RemoveLostFocus", 18, SlotOf(&wv::Controller2::remove_LostFocus)},
      {"ICoreWebView2Controller2", "AddAcceleratorKeyPressed", 19,
       SlotOf(&wv::Controller2::add_AcceleratorKeyPressed)},
      {"ICoreWebView2Controller2", "RemoveAcceleratorKeyPressed", 20,
       SlotOf(&wv::Controller2::remove_AcceleratorKeyPressed)},
      {"ICoreWebView2Controller2", "GetParentWindow", 21, SlotOf(&wv::Controller2::get_ParentWindow)},
      {"ICoreWebView2Controller2", "PutParentWindow", 22, SlotOf(&wv::Controller2::put_ParentWindow)},
      {"ICoreWebView2Controller2", "NotifyParentWindowPositionChanged", 23,
       SlotOf(&wv::Controller2::NotifyParentWindowPositionChanged)},
      {"ICoreWebView2Controller2", "Close", 24, SlotOf(&wv::Controller2::Close)},
      {"ICoreWebView2Controller2", "GetCoreWebView2", 25, SlotOf(&wv::Controller2::get_CoreWebView2)},
      {"ICoreWebView2Controller2", "GetDefaultBackgroundColor", 26,
       SlotOf(&wv::Controller2::get_DefaultBackgroundColor)},
      {"ICoreWebView2Controller2", "PutDefaultBackgroundColor", 27,
       SlotOf(&wv::Controller2::put_DefaultBackgroundColor)},
      {"ICoreWebView2Environment", "CreateCoreWebView2Controller", 3,
       SlotOf(&wv::Environment::CreateCoreWebView2Controller)},
      {"ICoreWebView2Environment", "CreateWebResourceResponse", 4,
       SlotOf(&wv::Environment::CreateWebResourceResponse)},
      {"ICoreWebView2Settings", "GetIsScriptEnabled", 3, SlotOf(&wv::Settings::get_IsScriptEnabled)},
      {"ICoreWebView2Settings", "PutIsScriptEnabled", 4, SlotOf(&wv::Settings::put_IsScriptEnabled)},
      {"ICoreWebView2Settings", "GetIsWebMessageEnabled", 5, SlotOf(&wv::Settings::get_IsWebMessageEnabled)},
      {"ICoreWebView2Settings", "PutIsWebMessageEnabled", 6, SlotOf(&wv::Settings::put_IsWebMessageEnabled)},
      {"ICoreWebView2Settings", "GetAreDefaultScriptDialogsEnabled", 7,
       SlotOf(&wv::Settings::get_AreDefaultScriptDialogsEnabled)},
      {"ICoreWebView2Settings", "PutAreDefaultScriptDialogsEnabled", 8,
       SlotOf(&wv::Settings::put_AreDefaultScriptDialogsEnabled)},
      {"ICoreWebView2Settings", "GetIsStatusBarEnabled", 9, SlotOf(&wv::Settings::get_IsStatusBarEnabled)},
      {"ICoreWebView2Settings", "PutIsStatusBarEnabled", 10, SlotOf(&wv::Settings::put_IsStatusBarEnabled)},
      {"ICoreWebView2Settings", "GetAreDevToolsEnabled", 11, SlotOf(&wv::Settings::get_AreDevToolsEnabled)},
      {"ICoreWebView2Settings", "PutAreDevToolsEnabled", 12, SlotOf(&wv::Settings::put_AreDevToolsEnabled)},
      {"ICoreWebView2Settings", "GetAreDefaultContextMenusEnabled", 13,
       SlotOf(&wv::Settings::get_AreDefaultContextMenusEnabled)},
      {"ICoreWebView2Settings", "PutAreDefaultContextMenusEnabled", 14,
       SlotOf(&wv::Settings::put_AreDefaultContextMenusEnabled)},
      {"ICoreWebView2Settings", "GetAreHostObjectsAllowed", 15,
       SlotOf(&wv::Settings::get_AreHostObjectsAllowed)},
      {"ICoreWebView2Settings", "PutAreHostObjectsAllowed", 16,
       SlotOf(&wv::Settings::put_AreHostObjectsAllowed)},
      {"ICoreWebView2Settings", "GetIsZoomControlEnabled", 17,
       SlotOf(&wv::Settings::get_IsZoomControlEnabled)},
      {"ICoreWebView2Settings", "PutIsZoomControlEnabled", 18,
       SlotOf(&wv::Settings::put_IsZoomControlEnabled)},
      {"ICoreWebView2Settings", "GetIsBuiltInErrorPageEnabled", 19,
       SlotOf(&wv::Settings::get_IsBuiltInErrorPageEnabled)},
      {"ICoreWebView2Settings", "PutIsBuiltInErrorPageEnabled", 20,
       SlotOf(&wv::Settings::put_IsBuiltInErrorPageEnabled)},
      {"ICoreWebView2NavigationStartingEventArgs", "GetUri", 3,
       SlotOf(&wv::NavigationStartingEventArgs::get_Uri)},
      {"ICoreWebView2NavigationStartingEventArgs", "GetIsUserInitiated", 4,
       SlotOf(&wv::NavigationStartingEventArgs::get_IsUserInitiated)},
      {"ICoreWebView2NavigationStartingEventArgs", "GetIsRedirected", 5,
       SlotOf(&wv::NavigationStartingEventArgs::get_IsRedirected)},
      {"ICoreWebView2NavigationStartingEventArgs", "GetRequestHeaders", 6,
       SlotOf(&wv::NavigationStartingEventArgs::get_RequestHeaders)},
      {"ICoreWebView2NavigationStartingEventArgs", "GetCancel", 7,
       SlotOf(&wv::NavigationStartingEventArgs::get_Cancel)},
      {"ICoreWebView2NavigationStartingEventArgs", "PutCancel", 8,
       SlotOf(&wv::NavigationStartingEventArgs::put_Cancel)},
      {"ICoreWebView2NewWindowRequestedEventArgs", "GetUri", 3,
       SlotOf(&wv::NewWindowRequestedEventArgs::get_Uri)},
      {"ICoreWebView2NewWindowRequestedEventArgs", "PutNewWindow", 4,
       SlotOf(&wv::NewWindowRequestedEventArgs::put_NewWindow)},
      {"ICoreWebView2NewWindowRequestedEventArgs", "GetNewWindow", 5,
       SlotOf(&wv::NewWindowRequestedEventArgs::get_NewWindow)},
      {"ICoreWebView2NewWindowRequestedEventArgs", "PutHandled", 6,
       SlotOf(&wv::NewWindowRequestedEventArgs::put_Handled)},
      {"ICoreWebView2NewWindowRequestedEventArgs", "GetHandled", 7,
       SlotOf(&wv::NewWindowRequestedEventArgs::get_Handled)},
      {"ICoreWebView2NewWindowRequestedEventArgs", "GetIsUserInitiated", 8,
       SlotOf(&wv::NewWindowRequestedEventArgs::get_IsUserInitiated)},
      {"ICoreWebView2WebMessageReceivedEventArgs", "GetSource", 3,
       SlotOf(&wv::WebMessageReceivedEventArgs::get_Source)},
      {"ICoreWebView2WebMessageReceivedEventArgs", "GetWebMessageAsJSON", 4,
       SlotOf(&wv::WebMessageReceivedEventArgs::get_WebMessageAsJson)},
      {"ICoreWebView2WebMessageReceivedEventArgs", "TryGetWebMessageAsString", 5,
       SlotOf(&wv::WebMessageReceivedEventArgs::TryGetWebMessageAsString)},
      {"ICoreWebView2WebResourceRequestedEventArgs", "GetRequest", 3,
       SlotOf(&wv::WebResourceRequestedEventArgs::get_Request)},
      {"ICoreWebView2WebResourceRequestedEventArgs", "GetResponse", 4,
       SlotOf(&wv::WebResourceRequestedEventArgs::get_Response)},
      {"ICoreWebView2WebResourceRequestedEventArgs", "PutResponse", 5,
       SlotOf(&wv::WebResourceRequestedEventArgs::put_Response)},
      {"ICoreWebView2WebResourceRequest", "GetUri", 3, SlotOf(&wv::WebResourceRequest::get_Uri)},
      {"ICoreWebView2WebResourceRequest", "PutUri", 4, SlotOf(&wv::WebResourceRequest::put_Uri)},
      {"ICoreWebView2WebResourceRequest", "GetMethod", 5, SlotOf(&wv::WebResourceRequest::get_Method)},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "Invoke", 3,
       SlotOf(&wv::EnvironmentCompletedHandler::Invoke)},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "Invoke", 3,
       SlotOf(&wv::ControllerCompletedHandler::Invoke)},
      {"ICoreWebView2NavigationStartingEventHandler", "Invoke", 3,
       SlotOf(&wv::NavigationStartingEventHandler::Invoke)},
      {"ICoreWebView2NewWindowRequestedEventHandler", "Invoke", 3,
       SlotOf(&wv::NewWindowRequestedEventHandler::Invoke)},
      {"ICoreWebView2WebMessageReceivedEventHandler", "Invoke", 3,
       SlotOf(&wv::WebMessageReceivedEventHandler::Invoke)},
      {"ICoreWebView2WebResourceRequestedEventHandler", "Invoke", 3,
       SlotOf(&wv::WebResourceRequestedEventHandler::Invoke)},
  };
  // Runs through the whole list even after a mismatch, because EXPECT_EQ records the failure and
  // goes on. As rows rise within an interface, the first failing row of a group shows where the
  // declarations begin to differ, and the failures after it are often just the same shift carried
  // along.
  for (const Slot& slot : slots) {
    // The names are added because the numbers alone would not tell which of the many rows failed.
    // A declared 6 against an expected 5 for ICoreWebView2::Navigate means one entry too many
    // somewhere before it, and a declared 4 would mean one too few.
    EXPECT_EQ(slot.declared, slot.expected) << slot.interface_name << "::" << slot.method;
  }
}

}  // namespace
