// Where the shell looks for the WebView2 runtime: the override variable first, then what the Edge
// updater registered for the user, then for the machine.
#include "desktop/windows/webview2_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "app/windows/fake_runtime.h"
#include "platform/windows/win32.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace brenvault {
namespace {

namespace wv = desktop::webview2;
using ::testing::HasSubstr;

// Registers a runtime folder for the current user as the Edge updater does (a 32-bit program, so in
// the 32-bit view), and removes it again.
class RegisteredRuntime {
 public:
  explicit RegisteredRuntime(const std::string& folder) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, wv::kRuntimeClientKey, 0, nullptr, 0,
                          KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    const std::wstring value = platform::windows::Wide(folder);
    ::RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    registered_ = true;
  }
  RegisteredRuntime(const RegisteredRuntime&) = delete;
  RegisteredRuntime& operator=(const RegisteredRuntime&) = delete;
  ~RegisteredRuntime() {
    if (registered_) ::RegDeleteKeyExW(HKEY_CURRENT_USER, wv::kRuntimeClientKey, KEY_WOW64_32KEY, 0);
  }
  [[nodiscard]] bool registered() const { return registered_; }

 private:
  bool registered_ = false;
};

TEST(WebView2RuntimeTest, FoundThroughTheVariableOrTheRegistryAndOtherwiseNamedMissing) {
  testing::TempDir empty;
  const std::wstring fake_dll = wv::RuntimeDllIn(platform::windows::Wide(testing::FakeRuntimeFolder()));
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> registered;
    bool found;
    wv::RuntimeKind kind;
    std::string error_part;
  };
  const Case cases[] = {
      {"variable", testing::FakeRuntimeFolder(), std::nullopt, true, wv::RuntimeKind::kFixedFolder, ""},
      {"registry", std::nullopt, testing::FakeRuntimeFolder(), true, wv::RuntimeKind::kInstalled, ""},
      // The variable wins even when it names nothing: a runtime shipped beside the program is meant.
      {"variable names an empty folder", empty.path(), testing::FakeRuntimeFolder(), false,
       wv::RuntimeKind::kInstalled, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
      {"registered folder is empty", std::nullopt, empty.path(), false, wv::RuntimeKind::kInstalled,
       "no WebView2 runtime is registered"},
      {"nothing", std::nullopt, std::nullopt, false, wv::RuntimeKind::kInstalled,
       "no WebView2 runtime is registered"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    if (item.variable) {
      testing::SetEnv(wv::kBrowserFolderVariable, *item.variable);
    } else {
      testing::UnsetEnv(wv::kBrowserFolderVariable);
    }
    std::optional<RegisteredRuntime> registration;
    if (item.registered) {
      registration.emplace(*item.registered);
      ASSERT_TRUE(registration->registered());
    }
    const auto found = wv::FindRuntime();
    ASSERT_EQ(static_cast<bool>(found), item.found) << (found ? "" : found.error().Text());
    if (found) {
      EXPECT_EQ(found->dll_path, fake_dll);
      EXPECT_EQ(found->kind, item.kind);
    } else {
      EXPECT_EQ(found.error().Code(), ErrorCode::kNotFound);
      EXPECT_THAT(found.error().Text(), HasSubstr(item.error_part));
    }
  }
  testing::UnsetEnv(wv::kBrowserFolderVariable);
}

}  // namespace
}  // namespace brenvault
