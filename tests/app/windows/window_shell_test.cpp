// The Windows window shell on the fake WebView2 runtime: what it asks of the runtime, what it serves,
// where it lets the view go, the page's calls and their answers, the window's life, and a system
// without a runtime.
#include "desktop/window_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/fake_runtime.h"
#include "platform/windows/win32.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using desktop::BridgeReply;
using platform::EmbeddedFile;
using testing::FakeRuntime;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WaitUntil;

constexpr char kTitle[] = "Brenvault Shell Test";
// Ends in a slash, so the tests can append a file name directly: kOrigin + "index.html" is the
// page's full address.
constexpr char kOrigin[] = "https://brenvault.localhost/";
constexpr unsigned char kPage[] = "<!doctype html><title>page</title>";
constexpr unsigned char kStyle[] = "body{}";

// Drops the terminating NUL that sizeof counts for a string literal: sizeof kStyle is 7 and the
// span covers the 6 bytes of "body{}". The size must be at least 1, since 0 - 1 would wrap around.
std::span<const unsigned char> Bytes(const unsigned char* text, std::size_t size) { return {text, size - 1}; }

// The spans point into the static arrays above, so the contents outlive any shell a test starts.
const EmbeddedFile kFiles[] = {
    {"index.html", "text/html", Bytes(kPage, sizeof kPage)},
    {"app.css", "text/css", Bytes(kStyle, sizeof kStyle)},
};

// Matches the window class and this test's own title. The app's window has the same class, so the
// title is what keeps the two apart. Null until the window exists.
HWND FindShellWindow() {
  return ::FindWindowW(L"BrenvaultConnectorWindow", platform::windows::Wide(kTitle).c_str());
}

// Answers page calls the way the app's call runner does: later, on threads of their own.
class FakeApp {
 public:
  // Joins without taking the mutex, so no Handle call may still be running. A test therefore
  // declares its FakeApp before its RunningShell: the shell is destroyed first and no further call
  // can arrive.
  ~FakeApp() {
    for (std::thread& worker : workers_) worker.join();
  }
  // Records the name, then answers from a new thread, so the reply is given off the window's
  // thread and the shell has to bring it back there.
  void Handle(std::string name, std::string arguments, BridgeReply reply) {
    {
      // The name is noted before its worker starts, so names_ keeps the order of arrival whichever
      // worker finishes first. It is copied because the lambda below moves it away.
      const std::lock_guard lock(mutex_);
      names_.push_back(name);
    }
    const std::lock_guard lock(mutex_);
    // The worker itself never takes mutex_, so starting it under the lock cannot deadlock.
    workers_.emplace_back(
        [name = std::move(name), arguments = std::move(arguments), reply = std::move(reply)] {
          if (name == "Fail") return reply(Error("nope"));
          if (name == "Empty") return reply(std::string());
          // A success whose text is not JSON: it is left to the shell to turn this into an error
          // for the page.
          if (name == "BadJson") return reply(std::string("not json"));
          // The arguments arrive as JSON text and are parsed so that they nest as a value: Echo
          // with [1,"x"] answers with args as an array, not as a quoted string.
          reply(nlohmann::json{{"name", name}, {"args", nlohmann::json::parse(arguments)}}.dump());
        });
  }
  std::vector<std::string> Names() {
    const std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::thread> workers_;
};

// The shell on a thread of its own, which becomes the window's thread, as the app's main thread does.
class RunningShell {
 public:
  // `app` is borrowed and must outlive this object. With null, page calls are dropped and get no
  // answer, which suits the tests that send none.
  explicit RunningShell(desktop::WindowSettings settings, FakeApp* app = nullptr)
      : shell_(desktop::MakeWindowShell(std::move(settings), kFiles,
                                        [app](std::string name, std::string arguments, BridgeReply reply) {
                                          if (app != nullptr) app->Handle(name, arguments, std::move(reply));
                                        })) {
    // Blocks until Run reports that it has started, for at most ten seconds. The outcome of the
    // wait is not checked, so the tests still poll for the page or the window themselves.
    std::promise<void> started;
    auto ready = started.get_future();
    // Started in the constructor's body, when all members are initialized; started from the
    // initializer list, the thread could store its result in status_ before that member's own
    // initializer had run.
    thread_ = std::thread([this, &started] { status_ = shell_->Run([&started] { started.set_value(); }); });
    ready.wait_for(std::chrono::seconds(10));
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;
  // Also covers a test that leaves early through a failed ASSERT: destroying a thread that is
  // still joinable would terminate the program.
  ~RunningShell() { static_cast<void>(Stop()); }

  desktop::WindowShell& shell() { return *shell_; }
  // Can be called more than once: after the first join the thread is no longer joinable, and later
  // calls just return the stored status.
  Status Stop() {
    if (thread_.joinable()) {
      shell_->Quit();
      thread_.join();
    }
    return status_;
  }

 private:
  std::unique_ptr<desktop::WindowShell> shell_;
  std::thread thread_;
  // Written by the shell's thread and read only after the join, which is why it needs no lock.
  Status status_ = Ok();
};

// The minimum size matters to the resize test: its 500 by 640 stays above 350 by 500, so the
// request is not below the limit.
desktop::WindowSettings Settings(bool hidden = true) {
  desktop::WindowSettings settings;
  settings.title = kTitle;
  settings.width = 400;
  settings.height = 700;
  settings.min_width = 350;
  settings.min_height = 500;
  settings.background_red = 26;
  settings.background_green = 31;
  settings.background_blue = 54;
  settings.background_alpha = 255;
  settings.start_hidden = hidden;
  return settings;
}

class WindowShellTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test's body, so no export is looked up in a module that did not
  // load.
  void SetUp() override {
    ASSERT_TRUE(runtime_.loaded()) << "the fake runtime is missing from " << testing::FakeRuntimeFolder();
    testing::SetEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", testing::FakeRuntimeFolder());
    // A test that stopped at an ASSERT may have left this set, and the next shell's runtime would
    // then fail too.
    testing::UnsetEnv("FAKE_WEBVIEW2_FAIL");
    // PageLoaded searches the whole call log, so a "loaded" line from an earlier test would
    // satisfy it too soon.
    runtime_.Forget();
  }
  void TearDown() override { testing::UnsetEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); }

  bool PageLoaded() const {
    return runtime_.Calls().find(std::string("loaded ") + kOrigin + "index.html") != std::string::npos;
  }

  // As a fixture member it outlives the locals of the test body: the shell is stopped before this
  // handle on the module is released.
  FakeRuntime runtime_;
};

TEST_F(WindowShellTest, SetsTheViewUpAndLoadsThePageOnlyOnceItIsGuarded) {
  RunningShell running(Settings());
  ASSERT_TRUE(WaitUntil([&] { return PageLoaded(); })) << runtime_.Calls();
  // One snapshot for all the checks below, so the positions compared further down belong to the
  // same text.
  const std::string calls = runtime_.Calls();
  // The runtime named by the variable is a fixed one (kind 1); the profile is the user's own.
  EXPECT_THAT(calls, HasSubstr("create check=1 kind=1 folder="));
  EXPECT_THAT(calls, HasSubstr("\\Brenvault Connector\\WebView2 options=none"));
  EXPECT_THAT(calls, HasSubstr("controller for a window"));
  // Alpha comes first here: Settings gives red 26, green 31, blue 54 and alpha 255.
  EXPECT_THAT(calls, HasSubstr("background 255,26,31,54"));
  for (const char* expected :
       {"setting IsWebMessageEnabled on", "setting AreHostObjectsAllowed off",
        "setting AreDevToolsEnabled off", "setting AreDefaultContextMenusEnabled off",
        "setting IsStatusBarEnabled off", "add NavigationStarting", "add FrameNavigationStarting",
        "add NewWindowRequested", "add WebResourceRequested", "add WebMessageReceived",
        "filter https://brenvault.localhost/* 0", "visible no"}) {
    EXPECT_THAT(calls, HasSubstr(expected));
  }
  // Every guard is in place before the first navigation.
  EXPECT_LT(calls.find("add WebMessageReceived"), calls.find("navigate "));
  // A guard that was never added gives npos, which is not less than any position, so the check
  // fails. A missing navigation would let it pass; the next check rules that out.
  EXPECT_LT(calls.find("add NavigationStarting"), calls.find("navigate "));
  EXPECT_THAT(calls, HasSubstr(std::string("navigate ") + kOrigin + "index.html"));
  // The bridge comes from the app's origin like the page: nothing is injected into other documents.
  EXPECT_THAT(calls, Not(HasSubstr("script ")));
  EXPECT_THAT(calls, Not(HasSubstr("unexpected")));
}

TEST_F(WindowShellTest, ServesTheEmbeddedFilesOnTheAppsOriginAndNothingElse) {
  RunningShell running(Settings());
  ASSERT_TRUE(WaitUntil([&] { return PageLoaded(); })) << runtime_.Calls();
  struct Case {
    std::wstring uri;
    int status;  // 0: no answer of ours, the runtime goes on by itself
    // Empty matches any body, so the 404 and 0 rows check the status alone.
    std::string body_part;
    std::string type;
  };
  // The bare origin serves index.html, and a query or fragment is ignored when the file is looked
  // up. The two bridge scripts are not in kFiles: the shell supplies them itself. A path with ".."
  // is refused, not resolved to the page.
  const Case cases[] = {
      {L"https://brenvault.localhost/index.html", 200, "<title>page</title>", "text/html"},
      {L"https://brenvault.localhost/", 200, "<title>page</title>", "text/html"},
      {L"https://brenvault.localhost/app.css?v=2#top", 200, "body{}", "text/css"},
      {L"https://brenvault.localhost/bridge/ipc.js", 200, "chrome.webview", "text/javascript"},
      {L"https://brenvault.localhost/bridge/runtime.js", 200, "window.brenvault", "text/javascript"},
      {L"https://brenvault.localhost/missing.css", 404, "", ""},
      {L"https://brenvault.localhost/../index.html", 404, "", ""},
      {L"https://example.com/index.html", 0, "", ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(platform::windows::Narrow(item.uri));
    std::string body;
    std::string headers;
    EXPECT_EQ(runtime_.Request(item.uri, body, headers), item.status);
    EXPECT_THAT(body, HasSubstr(item.body_part));
    if (!item.type.empty()) {
      EXPECT_THAT(headers, HasSubstr("Content-Type: " + item.type));
      EXPECT_THAT(headers, HasSubstr("X-Content-Type-Options: nosniff"));
    }
  }
}

TEST_F(WindowShellTest, TheViewStaysOnTheAppsOrigin) {
  RunningShell running(Settings());
  ASSERT_TRUE(WaitUntil([&] { return PageLoaded(); })) << runtime_.Calls();
  struct Case {
    std::wstring uri;
    bool frame;
    int cancelled;
  };
  // Links the user follows would open in the browser: the cases here are not the user's, so no
  // browser starts under the test.
  const Case cases[] = {
      {L"https://brenvault.localhost/index.html", false, 0},
      {L"https://brenvault.localhost/index.html#main", true, 0},
      {L"https://example.com/", false, 1},
      {L"http://brenvault.localhost/index.html", false, 1},
      {L"https://brenvault.localhost.example.com/", false, 1},
      {L"https://brenvault.localhost@example.com/", false, 1},
      {L"file:///C:/windows/win.ini", false, 1},
      {L"about:blank", false, 1},
      {L"https://example.com/frame", true, 1},
  };
  // Several addresses only resemble the origin: one continues the host name into example.com, one
  // puts the app's name before an "@", where it is user information and the host is example.com,
  // and one differs in scheme alone. A comparison of the first characters without the closing
  // slash would let the first two through.
  for (const Case& item : cases) {
    EXPECT_EQ(runtime_.Navigate(item.uri, false, item.frame), item.cancelled)
        << platform::windows::Narrow(item.uri);
  }
  // A new window is refused even for the app's own page.
  EXPECT_EQ(runtime_.NewWindow(L"https://brenvault.localhost/index.html", false), 1);
  EXPECT_EQ(runtime_.NewWindow(L"https://example.com/", false), 1);
}

// Returns the last answer logged for this id, or a null value when there is none, which is what
// the callers poll on.
nlohmann::json LastPosted(const std::string& calls, int id) {
  std::size_t at = 0;
  nlohmann::json found;
  while ((at = calls.find("posted ", at)) != std::string::npos) {
    const std::size_t end = calls.find('\n', at);
    // Skips the 7 characters of "posted " and takes the rest of the line. With exceptions off, a
    // line such as "posted from another thread" gives a discarded value and is passed over.
    auto reply = nlohmann::json::parse(calls.substr(at + 7, end - at - 7), nullptr, false);
    if (!reply.is_discarded() && reply.value("id", nlohmann::json()) == nlohmann::json(id)) found = reply;
    at = end;
  }
  return found;
}

TEST_F(WindowShellTest, PageCallsReachTheAppAndEveryAnswerComesBackOnTheWindowsThread) {
  FakeApp app;
  RunningShell running(Settings(), &app);
  ASSERT_TRUE(WaitUntil([&] { return PageLoaded(); })) << runtime_.Calls();
  const std::wstring page = std::wstring(L"https://brenvault.localhost/index.html");
  struct Case {
    std::wstring source;
    std::wstring message;
    int id;
    nlohmann::json expected;
  };
  // Calls 1 to 4 reach FakeApp, and the shell only wraps or rejects the answer. Calls 5 to 7 are
  // refused by the shell: a foreign source, a name that is not a string, and args that are not an
  // array.
  const Case cases[] = {
      {page,
       LR"({"id":1,"name":"Echo","args":[1,"x"]})",
       1,
       {{"id", 1}, {"ok", true}, {"result", {{"name", "Echo"}, {"args", {1, "x"}}}}}},
      {page, LR"({"id":2,"name":"Fail","args":[]})", 2, {{"id", 2}, {"ok", false}, {"error", "nope"}}},
      {page, LR"({"id":3,"name":"Empty","args":[]})", 3, {{"id", 3}, {"ok", true}}},
      {page,
       LR"({"id":4,"name":"BadJson","args":[]})",
       4,
       {{"id", 4}, {"ok", false}, {"error", "the app's answer is not JSON"}}},
      {L"https://example.com/",
       LR"({"id":5,"name":"Unpair","args":[]})",
       5,
       {{"id", 5}, {"ok", false}, {"error", "calls are taken only from the app's own page"}}},
      {page,
       LR"({"id":6,"name":7,"args":[]})",
       6,
       {{"id", 6}, {"ok", false}, {"error", "a page call must be {id, name, args}"}}},
      {page,
       LR"({"id":7,"name":"Echo","args":"no"})",
       7,
       {{"id", 7}, {"ok", false}, {"error", "a page call must be {id, name, args}"}}},
  };
  // All calls are sent before any answer is awaited. The workers may finish in any order, so
  // answers are matched by id, not by position.
  for (const Case& item : cases) ASSERT_EQ(runtime_.Message(item.source, item.message), 1);
  for (const Case& item : cases) {
    ASSERT_TRUE(WaitUntil([&] { return !LastPosted(runtime_.Calls(), item.id).is_null(); }))
        << "no answer to call " << item.id << "\n"
        << runtime_.Calls();
    EXPECT_EQ(LastPosted(runtime_.Calls(), item.id), item.expected) << "call " << item.id;
  }
  // Messages without an id still get an answer (with none), and reach no operation.
  ASSERT_EQ(runtime_.Message(page, LR"([1,2])"), 1);
  ASSERT_EQ(runtime_.Message(page, LR"("text")"), 1);
  // An exact list: it also proves that calls 5 to 7 never got as far as the app.
  EXPECT_EQ(app.Names(), (std::vector<std::string>{"Echo", "Fail", "Empty", "BadJson"}));
  const std::string calls = runtime_.Calls();
  // The JSON library writes object keys in sorted order, hence error, id, ok.
  EXPECT_THAT(calls,
              HasSubstr(R"(posted {"error":"a page call must be {id, name, args}","id":null,"ok":false})"));
  EXPECT_THAT(calls, Not(HasSubstr("posted from another thread")));
}

TEST_F(WindowShellTest, ClosingHidesTheWindowAndQuitEndsIt) {
  RunningShell running(Settings(/*hidden=*/true));
  ASSERT_TRUE(WaitUntil([&] { return PageLoaded(); })) << runtime_.Calls();
  HWND window = FindShellWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  // The window belongs to the shell's thread, so the effect of Show is polled for, not expected at
  // once.
  running.shell().Show();
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }));
  // The runtime's view has a visibility of its own, apart from the window's, and must be switched
  // on as well.
  EXPECT_TRUE(WaitUntil([&] { return runtime_.Calls().find("visible yes") != std::string::npos; }));
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }));
  EXPECT_TRUE(::IsWindow(window)) << "closing must only hide";
  running.shell().Show();
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }));
  running.shell().Hide();
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }));
  // Stopped by hand to check the status Run returned; the destructor then finds nothing left to
  // do.
  EXPECT_TRUE(running.Stop());
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_THAT(runtime_.Calls(), HasSubstr("close"));
}

// The runtime places its accessibility tree and some of its dialogs by the parent window: every move
// and size change is told to it.
TEST_F(WindowShellTest, MovesAndSizeChangesAreToldToTheView) {
  RunningShell running(Settings());
  ASSERT_TRUE(WaitUntil([&] { return PageLoaded(); })) << runtime_.Calls();
  HWND window = FindShellWindow();
  ASSERT_NE(window, nullptr);
  const auto told = [&] {
    const std::string calls = runtime_.Calls();
    size_t count = 0;
    for (size_t at = calls.find("parent moved"); at != std::string::npos;
         at = calls.find("parent moved", at + 1))
      ++count;
    return count;
  };
  // Setting the window up may already have logged some moves, so only growth beyond this count is
  // evidence.
  const size_t before = told();
  ::SetWindowPos(window, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(WaitUntil([&] { return told() > before; })) << runtime_.Calls();
  // A fresh baseline, because the next call changes only the size and must be reported in its own
  // right.
  const size_t moved = told();
  ::SetWindowPos(window, nullptr, 0, 0, 500, 640, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(WaitUntil([&] { return told() > moved; })) << runtime_.Calls();
  EXPECT_THAT(runtime_.Calls(), Not(HasSubstr("unexpected")));
}

TEST_F(WindowShellTest, ASecondStartBringsTheWindowForward) {
  RunningShell running(Settings(/*hidden=*/true));
  HWND window = nullptr;
  // Waits for the window, not the page: bringing it forward needs only the window.
  ASSERT_TRUE(WaitUntil([&] { return (window = FindShellWindow()) != nullptr; }));
  EXPECT_TRUE(desktop::FocusExistingWindow(kTitle));
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }));
  EXPECT_FALSE(desktop::FocusExistingWindow("No Such Window"));
}

TEST_F(WindowShellTest, WithoutARuntimeTheWindowSaysHowToGetOne) {
  testing::TempDir empty;
  struct Case {
    const char* name;
    std::string folder;
    bool runtime_fails;
    std::string problem_part;
    std::wstring window_part;
  };
  // The first folder holds no runtime at all; the second holds the fake, told through the
  // environment to fail. Both must end in a window with advice, but with different problems
  // reported.
  const Case cases[] = {
      {"no runtime", empty.path(), false, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"go.microsoft.com/fwlink"},
      {"runtime fails", testing::FakeRuntimeFolder(), true, "did not start", L"cannot show this window"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    testing::SetEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", item.folder);
    if (item.runtime_fails) testing::SetEnv("FAKE_WEBVIEW2_FAIL", "1");
    // Declared before the shell, because the callback holds references to both and may run on the
    // shell's thread until it has stopped.
    std::mutex mutex;
    std::vector<std::string> problems;
    desktop::WindowSettings settings = Settings(/*hidden=*/false);
    settings.on_page_unavailable = [&](const std::string& problem) {
      const std::lock_guard lock(mutex);
      problems.push_back(problem);
    };
    RunningShell running(settings);
    ASSERT_TRUE(WaitUntil([&] {
      const std::lock_guard lock(mutex);
      return !problems.empty();
    }));
    EXPECT_THAT(problems.front(), HasSubstr(item.problem_part));
    HWND window = FindShellWindow();
    ASSERT_NE(window, nullptr);
    // Selectable (a read-only edit field), the advice said once, the address whole on a line of its own.
    HWND label = ::FindWindowExW(window, nullptr, L"Edit", nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_NE(::GetWindowLongW(label, GWL_STYLE) & ES_READONLY, 0);
    wchar_t text[2048] = {};
    ::GetWindowTextW(label, text, 2048);
    const std::wstring shown(text);
    EXPECT_THAT(shown, HasSubstr(item.window_part));
    EXPECT_THAT(shown, HasSubstr(L"Syncing goes on"));
    EXPECT_THAT(shown, HasSubstr(L"\r\n\r\nhttps://go.microsoft.com/fwlink/p/?LinkId=2124703\r\n\r\n"));
    // "nstall" matches both "Install" and "install"; the first and last match coincide only when
    // there is no second one.
    EXPECT_EQ(shown.find(L"nstall"), shown.rfind(L"nstall")) << "the advice is said once";
    EXPECT_EQ(shown.find(L"(("), std::wstring::npos);
    // A missing page is not a failure of the shell: Run still ends with success.
    EXPECT_TRUE(running.Stop());
    // Cleared on each pass, so the failure is not carried into whatever runs next.
    testing::UnsetEnv("FAKE_WEBVIEW2_FAIL");
  }
}

}  // namespace
}  // namespace brenvault
