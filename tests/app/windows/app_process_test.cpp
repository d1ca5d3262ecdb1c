// brenvault-app.exe as a user meets it, under Wine on the fake WebView2 runtime: started hidden at
// sign-in, a second start shows the first one's window and leaves, and Quit in the tray's menu ends
// the program with its window and icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "app/windows/fake_runtime.h"
#include "desktop/windows/tray_menu.h"
#include "platform/processes.h"
#include "platform/windows/win32.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

using platform::windows::UniqueHandle;
using platform::windows::Wide;
using ::testing::HasSubstr;
using testing::WaitUntil;

constexpr wchar_t kWindowClass[] = L"BrenvaultConnectorWindow";
constexpr wchar_t kTitle[] = L"Brenvault Connector";
// The tray menu's Quit (show, sync now, separator, status, separator, quit).
constexpr std::size_t kQuitEntry = 5;

UniqueHandle StartApp(const std::string& arguments) {
  std::wstring command = L"\"" + Wide(BRENVAULT_APP_EXE) + L"\" " + Wide(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process) == FALSE)
    return {};
  ::CloseHandle(process.hThread);
  return UniqueHandle(process.hProcess);
}

// The exit code once the process ended within the time, or -1.
int ExitCodeWithin(const UniqueHandle& process, DWORD milliseconds) {
  if (::WaitForSingleObject(process.get(), milliseconds) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

TEST(AppProcessTest, OneInstanceASecondStartShowsItAndQuitInTheTrayEndsIt) {
  testing::TempDir data;
  testing::SetEnv("PROGRAMDATA", data.path());
  testing::SetEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", testing::FakeRuntimeFolder());
  // The session is shared with the service's tests, whose unpaired service brings the app up (as it
  // should); an instance of it still running would answer this start as the one instance.
  const auto ended = platform::EndProcessesNamed("brenvault-app.exe");
  ASSERT_TRUE(ended.ok()) << ended.error().Text();
  if (*ended > 0) std::printf("ended %d brenvault-app left running by an earlier test\n", *ended);

  UniqueHandle first = StartApp("--hidden");
  ASSERT_TRUE(first.valid());
  // A first start under Wine on a loaded machine (Wine's desktop and tray starting beside it) can take
  // a while; what counts is that both come.
  constexpr std::chrono::seconds kFirstStart{30};
  HWND window = nullptr;
  ASSERT_TRUE(
      WaitUntil([&] { return (window = ::FindWindowW(kWindowClass, kTitle)) != nullptr; }, kFirstStart));
  HWND tray = nullptr;
  ASSERT_TRUE(
      WaitUntil([&] { return (tray = ::FindWindowW(desktop::windows::kTrayWindowClass, L"")) != nullptr; },
                kFirstStart));
  EXPECT_FALSE(::IsWindowVisible(window)) << "--hidden shows only the tray";

  UniqueHandle second = StartApp("");
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(ExitCodeWithin(second, 20000), 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }))
      << "the first window comes forward";
  EXPECT_EQ(::WaitForSingleObject(first.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the first one runs on";

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }));
  EXPECT_EQ(::WaitForSingleObject(first.get(), 500), static_cast<DWORD>(WAIT_TIMEOUT))
      << "closing only hides";

  ::PostMessageW(tray, WM_COMMAND, desktop::windows::TrayCommandOf(kQuitEntry), 0);
  EXPECT_EQ(ExitCodeWithin(first, 20000), 0);
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_FALSE(::IsWindow(tray));

  const std::string log = testing::ReadFileOrEmpty(data.path() + "/brenvault-connector/logs/" + [] {
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    char name[32];
    static_cast<void>(
        std::snprintf(name, sizeof name, "app-%04u-%02u-%02u.log", now.wYear, now.wMonth, now.wDay));
    return std::string(name);
  }());
  EXPECT_THAT(log, HasSubstr("App instance already running, requesting foreground window"));
  EXPECT_THAT(log, HasSubstr("Tray: Quit clicked"));
  testing::UnsetEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
}

}  // namespace
}  // namespace brenvault
