// Who the launcher starts the app for on Windows: an account the data folder's access list lets read
// and write it, as the system's own access check decides.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/windows/connector_users.h"
#include "platform/windows/win32.h"
// After windows.h, which the two above bring in: it needs its types.
#include <sddl.h>
#include "support/temp_dir.h"

namespace brenvault::platform::windows {
namespace {

// Replaces the folder's access list with `sddl`'s, inheritance cut.
bool SetAccessList(const std::string& folder, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const std::unique_ptr<void, LocalFreer> owner(descriptor);
  return ::SetFileSecurityW(Wide(folder).c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
}

TEST(WindowsConnectorUsersTest, TheDataFoldersAccessListDecides) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw));
  const UniqueHandle token(raw);
  testing::TempDir dir;

  const std::string own = dir.File("own");
  ASSERT_TRUE(MakeDirectories(own, FileAccess::kPrivate).ok());
  auto allowed = TokenMayUseFolder(token.get(), own);
  ASSERT_TRUE(allowed.ok()) << allowed.error().Text();
  EXPECT_TRUE(*allowed) << "a folder only this account may use";

  const std::string system_only = dir.File("system-only");
  ASSERT_TRUE(MakeDirectories(system_only, FileAccess::kPrivate).ok());
  ASSERT_TRUE(SetAccessList(system_only, L"D:P(A;OICI;FA;;;SY)"));
  allowed = TokenMayUseFolder(token.get(), system_only);
  ASSERT_TRUE(allowed.ok()) << allowed.error().Text();
  EXPECT_FALSE(*allowed) << "a folder only LocalSystem may use";
  ASSERT_TRUE(SetAccessList(system_only, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"));  // for removal

  EXPECT_FALSE(TokenMayUseFolder(token.get(), dir.File("missing")).ok());
  EXPECT_FALSE(RunsAsLocalSystem()) << "the tests run as a user";
}

}  // namespace
}  // namespace brenvault::platform::windows
