// Linux session launcher: the active graphical session comes from logind, and the app starts as that
// session's user with its display, runtime folder and session bus.
#include "platform/session_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "platform/data_paths.h"
#include "platform/files.h"
#include "platform/linux/connector_users.h"
#include "platform/linux/spawn.h"
#include "platform/linux/user_manager.h"
#include "platform/paths.h"

namespace brenvault::platform {
namespace {

constexpr char kAppFile[] = "brenvault-app";
constexpr char kDefaultInstallFolder[] = "/opt/brenvault";
constexpr char kSystemdRun[] = "/usr/bin/systemd-run";

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

struct Account {
  std::string name;
  gid_t group = 0;
  std::string home;
  std::string shell;
};

// getpwuid_r: the launcher runs beside other threads, and getpwuid's shared entry is not theirs to race.
std::optional<Account> LookUpAccount(uid_t uid) {
  std::vector<char> buffer(size_t{16} * 1024);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return Account{found->pw_name, found->pw_gid, found->pw_dir, found->pw_shell};
}

struct GraphicalSession {
  std::string id;
  uid_t uid = 0;
  std::string type;
  std::string display;
};

std::optional<GraphicalSession> FindActiveGraphicalSession() {
  char** raw = nullptr;
  const int count = sd_get_sessions(&raw);
  if (count <= 0) return std::nullopt;
  std::vector<CString> sessions;
  sessions.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) sessions.emplace_back(raw[i]);
  std::free(raw);
  for (const CString& id : sessions) {
    if (sd_session_is_active(id.get()) <= 0) continue;
    char* type_raw = nullptr;
    if (sd_session_get_type(id.get(), &type_raw) < 0) continue;
    const CString type(type_raw);
    const std::string kind = type.get();
    if (kind != "x11" && kind != "wayland" && kind != "mir") continue;
    GraphicalSession session;
    session.id = id.get();
    session.type = kind;
    if (sd_session_get_uid(id.get(), &session.uid) < 0) continue;
    char* display_raw = nullptr;
    if (sd_session_get_display(id.get(), &display_raw) >= 0) {
      const CString display(display_raw);
      session.display = display.get();
    }
    return session;
  }
  return std::nullopt;
}

class LinuxSessionLauncher final : public SessionLauncher {
 public:
  Result<std::string> ResolveAppPath() override {
    for (const std::string& folder : {InstallFolder(), std::string(kDefaultInstallFolder)}) {
      const std::string candidate = folder + "/" + kAppFile;
      if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    return Error(std::string(kAppFile) + " not found");
  }

  Result<LaunchedApp> LaunchInUserSession(const std::string& path, const SessionFound& found) override {
    const auto session = FindActiveGraphicalSession();
    if (!session) return Error("no active console session found");
    if (found) found(session->id);
    const auto account = LookUpAccount(session->uid);
    if (!account) return Error("no account for uid " + std::to_string(session->uid));
    // The app reads the connector's settings and credentials: an account outside the connector's
    // group gets nothing started for it, whoever sits at the screen.
    if (!IsConnectorUser(account->name, session->uid, account->group, GetDataDir())) {
      return Error("the signed-in user " + account->name + " is not allowed to use the connector");
    }

    SpawnAs as{session->uid, account->group, account->name, {}, account->home};
    const std::string runtime = "/run/user/" + std::to_string(session->uid);
    as.environment = {"HOME=" + account->home,
                      "USER=" + account->name,
                      "LOGNAME=" + account->name,
                      "SHELL=" + account->shell,
                      "PATH=/usr/local/bin:/usr/bin:/bin",
                      "XDG_RUNTIME_DIR=" + runtime,
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
                      "XDG_SESSION_TYPE=" + session->type,
                      "XDG_SESSION_ID=" + session->id};
    if (!session->display.empty()) as.environment.push_back("DISPLAY=" + session->display);
    if (session->type == "wayland") as.environment.push_back("WAYLAND_DISPLAY=wayland-0");

    // The user's own service manager starts the app outside this service's sandbox and control
    // group; without a manager for that user, the app starts here as the user. Whether the user's
    // bus is there is for systemd-run, run as the user, to find: the runtime folder is the user's
    // own (0700), which this service, without the capability to pass file permissions, cannot see.
    std::optional<Error> manager_failure;
    if (::access(kSystemdRun, X_OK) == 0) {
      UserManagerStart start;
      start.systemd_run = kSystemdRun;
      start.unit =
          "brenvault-app-" + std::to_string(::getpid()) + "-" + std::to_string(++launches_) + ".service";
      for (const std::string& entry : as.environment) {
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=", "XDG_SESSION_ID="}) {
          if (entry.starts_with(name)) start.pass_through.push_back(entry);
        }
      }
      Status started = StartInUserManager(path, as, start);
      if (started) return LaunchedApp{0, session->id, ""};
      manager_failure = started.error();
    }
    auto pid = SpawnDetached(path, {}, &as);
    if (!pid) {
      const Error error =
          manager_failure ? pid.error().Wrap("after " + manager_failure->Text()) : pid.error();
      return error.Wrap("start in session " + session->id + " failed");
    }
    return LaunchedApp{*pid, session->id, manager_failure ? manager_failure->Text() : ""};
  }

  Result<LaunchedApp> LaunchDirect(const std::string& path) override {
    // A desktop program started by a service running as root would run as root on the user's
    // display: not a launch we make.
    if (::geteuid() == 0) return Error("direct launch failed: the app is never started as root");
    auto pid = SpawnDetached(path, {}, nullptr);
    if (!pid) return pid.error().Wrap("direct launch failed");
    return LaunchedApp{*pid, "", ""};
  }

  Result<bool> IsAppRunning() override {
    auto processes = ListFolder("/proc");
    if (!processes) return processes.error();
    for (const FolderEntry& entry : *processes) {
      if (entry.name[0] < '0' || entry.name[0] > '9') continue;
      std::ifstream comm("/proc/" + entry.name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (strcasecmp(name.c_str(), kAppFile) == 0) return true;
    }
    return false;
  }

 private:
  std::atomic<unsigned> launches_{0};  // names each transient unit of this process apart
};

}  // namespace

std::shared_ptr<SessionLauncher> MakeSessionLauncher() { return std::make_shared<LinuxSessionLauncher>(); }

const char* AppFileName() { return kAppFile; }

}  // namespace brenvault::platform
