// Windows: the app is started in the console session's desktop as the user signed in there (the
// service runs as LocalSystem in session 0, where nobody sees a window), with that user's environment.
#include "platform/session_launcher.h"

#include <windows.h>
// windows.h first: these need its types.
#include <userenv.h>
#include <wtsapi32.h>

#include <cstdlib>

#include "platform/data_paths.h"
#include "platform/paths.h"
#include "platform/windows/connector_users.h"
#include "platform/windows/process_list.h"
#include "platform/windows/win32.h"

namespace brenvault::platform {
namespace {

// The path lookup, the running check and AppFileName all use this one name, so they cannot drift
// apart.
constexpr char kAppFile[] = "brenvault-app.exe";

// Second place ResolveAppPath looks. An unset or empty variable falls back to the usual folder;
// ProgramFiles set to D:\Apps gives D:\Apps\Brenvault.
std::string DefaultInstallFolder() {
  const char* program_files = std::getenv("ProgramFiles");
  return std::string(program_files != nullptr && *program_files != '\0' ? program_files
                                                                        : "C:\\Program Files") +
         "\\Brenvault";
}

// The environment block CreateEnvironmentBlock made, released with its own function.
class EnvironmentBlock {
 public:
  EnvironmentBlock() = default;
  // Not copyable, because two owners would destroy the same block twice.
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  ~EnvironmentBlock() {
    if (block_ != nullptr) ::DestroyEnvironmentBlock(block_);
  }
  // For CreateEnvironmentBlock to fill, once per object: a second fill would overwrite the pointer
  // and leak the first block.
  void** out() { return &block_; }
  [[nodiscard]] void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

// Both launch methods end here. Only the process id is kept, so both handles are closed at once,
// which does not end the app. After a failed creation there are no handles to close.
Result<LaunchedApp> Started(BOOL created, const PROCESS_INFORMATION& started, const std::string& what,
                            const std::string& session_id) {
  if (!created) return windows::LastWindowsError(what);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return LaunchedApp{static_cast<int64_t>(started.dwProcessId), session_id, ""};
}

class WindowsSessionLauncher final : public SessionLauncher {
 public:
  Result<std::string> ResolveAppPath() override {
    // The folder reported by InstallFolder wins over the default one. The test is for existence
    // only; whether the file can be run shows at the launch.
    for (const std::string& folder : {InstallFolder(), DefaultInstallFolder()}) {
      const std::string candidate = folder + "\\" + kAppFile;
      if (::GetFileAttributesW(windows::Wide(candidate).c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
    }
    return Error(std::string(kAppFile) + " not found");
  }

  // Goes from the console session to its user's token, checks that user against the data folder,
  // then builds a primary token and an environment for the new process. Any failed step ends the
  // launch, and the owners release what was acquired so far.
  Result<LaunchedApp> LaunchInUserSession(const std::string& path, const SessionFound& found) override {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    // The call gives this value while no session is attached to the console, for example during a
    // switch between sessions.
    if (session == 0xFFFFFFFF) return Error("no active console session found");
    const std::string session_id = std::to_string(session);
    // Called before the first step that can fail for this session, so the caller knows the session
    // even if the launch then fails. An empty callback is allowed.
    if (found) found(session_id);

    HANDLE user_token = nullptr;
    // Works only for a caller running as LocalSystem, and fails while nobody is signed in to the
    // session.
    if (!::WTSQueryUserToken(session, &user_token)) {
      return windows::LastWindowsError("WTSQueryUserToken")
          .Wrap("start in session " + session_id + " failed");
    }
    const windows::UniqueHandle user(user_token);
    // The app reads the connector's settings and credentials: a user the data folder does not admit
    // gets nothing started, whoever sits at the screen.
    auto allowed = windows::TokenMayUseFolder(user.get(), GetDataDir());
    // A check that could not be made stops the launch just as a refusal does.
    if (!allowed) return allowed.error().Wrap("start in session " + session_id + " failed");
    if (!*allowed) {
      return Error("the signed-in user of session " + session_id + " is not allowed to use the connector");
    }
    // CreateProcessAsUserW needs a primary token, not an impersonation one.
    HANDLE primary_token = nullptr;
    if (!::DuplicateTokenEx(user.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                            &primary_token)) {
      return windows::LastWindowsError("DuplicateTokenEx").Wrap("start in session " + session_id + " failed");
    }
    const windows::UniqueHandle primary(primary_token);
    EnvironmentBlock environment;
    // FALSE keeps the service's own variables out of the block, so the app sees only the user's
    // and the system's.
    if (!::CreateEnvironmentBlock(environment.out(), primary.get(), FALSE)) {
      return windows::LastWindowsError("CreateEnvironmentBlock")
          .Wrap("start in session " + session_id + " failed");
    }

    // CreateProcessAsUserW may write into the command line, so it needs a mutable buffer. The
    // program goes in separately, so a space in its path cannot change which file is started.
    std::wstring command_line = windows::CommandLine(path, {});
    const std::wstring program = windows::Wide(path);
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION started{};
    // The block is UTF-16, which the call assumes only with CREATE_UNICODE_ENVIRONMENT. The new
    // process group keeps a Ctrl+C in the caller's console from reaching the app.
    const BOOL created =
        ::CreateProcessAsUserW(primary.get(), program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.get(),
                               nullptr, &startup, &started);
    auto launched = Started(created, started, "CreateProcessAsUserW " + path, session_id);
    if (!launched) return launched.error().Wrap("start in session " + session_id + " failed");
    return launched;
  }

  // Starts the app as the caller's own user with the caller's environment; the session id in the
  // result stays empty.
  Result<LaunchedApp> LaunchDirect(const std::string& path) override {
    // Started by the service, the app would run as LocalSystem, unseen in session 0: not a launch we
    // make.
    if (windows::RunsAsLocalSystem())
      return Error("direct launch failed: the app is never started as SYSTEM");
    std::wstring command_line = windows::CommandLine(path, {});
    const std::wstring program = windows::Wide(path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                          CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &started);
    auto launched = Started(created, started, "CreateProcessW " + path, "");
    if (!launched) return launched.error().Wrap("direct launch failed");
    return launched;
  }

  // Asks by file name, so an app that neither launch method started counts as well.
  Result<bool> IsAppRunning() override {
    auto ids = windows::ProcessIDsNamed(kAppFile);
    if (!ids) return ids.error();
    return !ids->empty();
  }
};

}  // namespace

std::shared_ptr<SessionLauncher> MakeSessionLauncher() { return std::make_shared<WindowsSessionLauncher>(); }

const char* AppFileName() { return kAppFile; }

}  // namespace brenvault::platform
