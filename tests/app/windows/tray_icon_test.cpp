// The Windows tray icon: in the notification area while it lives, its menu's commands, its labels,
// and gone after Remove.
#include "desktop/tray_icon.h"

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>  // first: the other system headers build on it
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/windows/fake_runtime.h"
#include "desktop/windows/tray_menu.h"
#include "platform/windows/win32.h"

namespace brenvault {
namespace {

using desktop::TrayMenuEntry;
using desktop::windows::kTrayWindowClass;
using desktop::windows::TrayCommandOf;
using testing::WaitUntil;

// A file that can't be opened gives an empty vector rather than an error, so the test checks for
// that before using the image.
std::vector<unsigned char> TrayPng() {
  std::ifstream file(BRENVAULT_TRAY_ICON_PNG, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether the notification area still holds the icon of this window: changing it only succeeds then.
bool IconExists(HWND window) {
  // The window and the id together name the icon, so the icon under test must use id 1. The tip is
  // left empty here, so a successful probe also clears the tooltip.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(TrayIconTest, LivesInTheNotificationAreaRunsItsCommandsAndLeavesOnRemove) {
  const auto png = TrayPng();
  ASSERT_FALSE(png.empty());
  // Atomic because the menu's actions run on another thread: WaitUntil only sleeps and dispatches
  // no messages, so the test's own thread couldn't run them.
  std::atomic<int> shown = 0;
  std::atomic<int> greyed = 0;
  std::vector<TrayMenuEntry> menu = {
      {"Show", "", true, [&] { ++shown; }},
      {"", "", false, {}},
      {"Service: Checking...", "", false, [&] { ++greyed; }},
  };
  auto icon = desktop::MakeTrayIcon("test", png, "Tray test", std::move(menu));
  ASSERT_TRUE(icon) << icon.error().Text();
  HWND window = ::FindWindowW(kTrayWindowClass, L"");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IconExists(window));

  ::PostMessageW(window, WM_COMMAND, TrayCommandOf(0), 0);
  ::PostMessageW(window, WM_COMMAND, TrayCommandOf(2), 0);  // disabled: nothing runs
  ::PostMessageW(window, WM_COMMAND, TrayCommandOf(9), 0);  // no such entry
  EXPECT_TRUE(WaitUntil([&] { return shown == 1; }));
  (*icon)->SetLabel(2, "Service: Running");
  (*icon)->SetLabel(7, "ignored");

  (*icon)->Remove();
  // Checked without waiting, so Remove must have destroyed the window and taken the icon away by
  // the time it returns.
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_FALSE(IconExists(window));
  EXPECT_EQ(greyed, 0);
  (*icon)->Remove();  // a second Remove does nothing
}

TEST(TrayIconTest, TheMenuShowsTheCurrentLabelsAndGreysWhatCannotBeClicked) {
  const std::vector<TrayMenuEntry> entries = {
      {"Show Brenvault", "", true, [] {}},
      {"", "", false, {}},
      {"Service: Checking...", "", false, {}},
      {"Quit", "", true, [] {}},
  };
  // The labels are passed apart from the entries and win over the entries' own text: item 2 was
  // built as "Checking..." and must show "Running".
  HMENU menu = desktop::windows::BuildTrayMenu(entries, {"Show Brenvault", "", "Service: ✅ Running", "Quit"});
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(menu), 4);
  wchar_t label[128] = {};
  ::GetMenuStringW(menu, 2, label, 128, MF_BYPOSITION);
  EXPECT_EQ(platform::windows::Narrow(label), "Service: ✅ Running");
  EXPECT_NE(::GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR, 0U);
  EXPECT_NE(::GetMenuState(menu, TrayCommandOf(2), MF_BYCOMMAND) & MF_GRAYED, 0U);
  // For a missing item GetMenuState returns all bits set, so this also fails if Quit has no
  // command in the menu.
  EXPECT_EQ(::GetMenuState(menu, TrayCommandOf(3), MF_BYCOMMAND) & MF_GRAYED, 0U);
  ::DestroyMenu(menu);
}

TEST(TrayIconTest, AnImageThatIsNoIconIsRefused) {
  const std::vector<unsigned char> not_png = {'n', 'o', 't'};
  auto icon = desktop::MakeTrayIcon("test", not_png, "Tray test", {{"Quit", "", true, [] {}}});
  ASSERT_FALSE(icon);
  EXPECT_NE(icon.error().Text().find("image"), std::string::npos) << icon.error().Text();
  // A refused icon must leave no window behind. The search covers the whole desktop, so it also
  // relies on earlier tests having removed theirs.
  EXPECT_EQ(::FindWindowW(kTrayWindowClass, L""), nullptr);
}

}  // namespace
}  // namespace brenvault
