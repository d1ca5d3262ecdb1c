// Starting the updater so it outlives the service, and ending the app's processes by name.
#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/data_paths.h"
#include "platform/files.h"
#include "platform/linux/spawn.h"
#include "platform/linux/systemd_bus.h"

namespace brenvault::platform {
namespace {

// One name, so a second updater is refused by systemd while the first still runs.
constexpr char kTransientUnit[] = "brenvault-updater.service";
constexpr char kConnectorUnit[] = "brenvault-service.service";
constexpr char kSystemctl[] = "/bin/systemctl";

bool StartedBySystemd() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0';
}

int Check(int result, int& first_failure) {
  if (result < 0 && first_failure == 0) first_failure = result;
  return result;
}

// A process started by a unit belongs to the unit's control group, and stopping the unit ends it.
// A transient unit of its own keeps the program alive through that stop.
// One "a(sasb)" exec property: the program, its whole argv, and whether a failure is ignored.
void AppendExec(sd_bus_message* m, const char* property, const char* path,
                const std::vector<const char*>& argv, int& failure) {
  Check(sd_bus_message_open_container(m, 'r', "sv"), failure);
  Check(sd_bus_message_append(m, "s", property), failure);
  Check(sd_bus_message_open_container(m, 'v', "a(sasb)"), failure);
  Check(sd_bus_message_open_container(m, 'a', "(sasb)"), failure);
  Check(sd_bus_message_open_container(m, 'r', "sasb"), failure);
  Check(sd_bus_message_append(m, "s", path), failure);
  Check(sd_bus_message_append_strv(m, const_cast<char**>(argv.data())), failure);
  Check(sd_bus_message_append(m, "b", 0), failure);
  for (int level = 0; level < 4; ++level) Check(sd_bus_message_close_container(m), failure);
}

void AppendBool(sd_bus_message* m, const char* property, bool value, int& failure) {
  Check(sd_bus_message_append(m, "(sv)", property, "b", static_cast<int>(value)), failure);
}

void AppendStrings(sd_bus_message* m, const char* property, const char* signature,
                   const std::vector<const char*>& values, int& failure) {
  Check(sd_bus_message_open_container(m, 'r', "sv"), failure);
  Check(sd_bus_message_append(m, "s", property), failure);
  Check(sd_bus_message_open_container(m, 'v', signature), failure);
  if (signature[0] == '(') {
    // "(bas)": an allow list.
    Check(sd_bus_message_open_container(m, 'r', "bas"), failure);
    Check(sd_bus_message_append(m, "b", 1), failure);
  }
  Check(sd_bus_message_open_container(m, 'a', "s"), failure);
  for (const char* value : values) Check(sd_bus_message_append(m, "s", value), failure);
  Check(sd_bus_message_close_container(m), failure);
  if (signature[0] == '(') Check(sd_bus_message_close_container(m), failure);
  Check(sd_bus_message_close_container(m), failure);
  Check(sd_bus_message_close_container(m), failure);
}

// The updater runs as root and writes programs: it gets the install folder, the data folder (its
// log) and its own /tmp, the network and the service manager, and little else; as the service's
// own unit, but with the capabilities of swapping files and ending the app.
void AppendSandbox(sd_bus_message* m, const std::string& install_folder, const std::string& data_folder,
                   int& failure) {
  Check(sd_bus_message_append(m, "(sv)", "ProtectSystem", "s", "strict"), failure);
  Check(sd_bus_message_append(m, "(sv)", "ProtectHome", "s", "yes"), failure);
  AppendStrings(m, "ReadWritePaths", "as", {install_folder.c_str(), data_folder.c_str()}, failure);
  for (const char* property :
       {"PrivateTmp", "PrivateDevices", "NoNewPrivileges", "ProtectKernelTunables", "ProtectKernelModules",
        "ProtectKernelLogs", "ProtectControlGroups", "ProtectClock", "ProtectHostname", "RestrictSUIDSGID",
        "RestrictRealtime", "LockPersonality", "MemoryDenyWriteExecute"}) {
    AppendBool(m, property, true, failure);
  }
  // CAP_CHOWN and CAP_FOWNER keep the owners of the files it replaces; CAP_KILL ends the desktop
  // users' apps before their program is swapped.
  constexpr uint64_t kCapChown = 0;
  constexpr uint64_t kCapFowner = 3;
  constexpr uint64_t kCapKill = 5;
  const uint64_t capabilities =
      (uint64_t{1} << kCapChown) | (uint64_t{1} << kCapFowner) | (uint64_t{1} << kCapKill);
  Check(sd_bus_message_append(m, "(sv)", "CapabilityBoundingSet", "t", capabilities), failure);
  AppendStrings(m, "RestrictAddressFamilies", "(bas)", {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"},
                failure);
  AppendStrings(m, "SystemCallFilter", "(bas)", {"@system-service"}, failure);
  Check(sd_bus_message_append(m, "(sv)", "SystemCallErrorNumber", "i", EPERM), failure);
  AppendStrings(m, "SystemCallArchitectures", "as", {"native"}, failure);
}

Status StartTransientUnit(const std::string& path, const std::vector<std::string>& args) {
  auto bus = OpenSystemBus();
  if (!bus) return bus.error();
  sd_bus_message* raw = nullptr;
  if (int made = sd_bus_message_new_method_call(bus->get(), &raw, kSystemdService, kSystemdPath,
                                                kSystemdManager, "StartTransientUnit");
      made < 0) {
    return Error(std::string("StartTransientUnit: ") + SystemErrorText(-made));
  }
  const BusMessage call(raw);
  std::vector<const char*> argv{path.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  int failure = 0;
  sd_bus_message* m = call.get();
  Check(sd_bus_message_append(m, "ss", kTransientUnit, "fail"), failure);
  Check(sd_bus_message_open_container(m, 'a', "(sv)"), failure);
  Check(sd_bus_message_append(m, "(sv)", "Description", "s", "Brenvault update"), failure);
  Check(sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed"), failure);
  AppendExec(m, "ExecStart", path.c_str(), argv, failure);
  // However the updater ends (finished, failed, killed, its unit stopped), the connector's service
  // is started again: an updater cut short after stopping it must not leave it down. Starting a
  // running service changes nothing.
  AppendExec(m, "ExecStopPost", kSystemctl, {"systemctl", "--no-block", "start", kConnectorUnit, nullptr},
             failure);
  AppendSandbox(m, path.substr(0, path.find_last_of('/')), GetDataDir(), failure);
  Check(sd_bus_message_close_container(m), failure);
  Check(sd_bus_message_append(m, "a(sa(sv))", 0), failure);
  if (failure < 0) return Error(std::string("StartTransientUnit message: ") + SystemErrorText(-failure));
  BusError error;
  sd_bus_message* reply = nullptr;
  const int called = sd_bus_call(bus->get(), m, 0, error.get(), &reply);
  const BusMessage owned(reply);
  if (called < 0) return Error(std::string("start of ") + kTransientUnit + ": " + error.Text(called));
  return Ok();
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The kernel keeps 15 characters of a program's name; the link to the program file has it whole.
bool RunsProgram(const std::string& pid, const std::string& file_name) {
  char target[4096] = {};
  const ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string exe(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe.substr(exe.find_last_of('/') + 1) == file_name;
  }
  return ReadFirstLine("/proc/" + pid + "/comm") == file_name.substr(0, 15);
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended; only its parent's wait is missing.
  const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

Status StartProgramOutsideService(const std::string& path, const std::vector<std::string>& args) {
  if (StartedBySystemd() && ::geteuid() == 0) return StartTransientUnit(path, args);
  auto pid = SpawnDetached(path, args, nullptr);
  if (!pid) return pid.error();
  return Ok();
}

int64_t CurrentProcessID() { return ::getpid(); }

void WaitForProcessEnd(int64_t pid) {
  // Not a child: nothing to wait on but its existence.
  while (pid > 0 && !Gone(static_cast<pid_t>(pid)))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// An updater started by a service runs in its transient unit, whose ExecStopPost starts the service;
// one run by hand is its administrator's.
bool ServiceManagerRestartsServiceAfterUpdater() { return true; }

Result<int> EndProcessesNamed(const std::string& file_name) {
  auto processes = ListFolder("/proc");
  if (!processes) return processes.error().Wrap("cannot list processes");
  std::vector<pid_t> ended;
  const pid_t self = ::getpid();
  for (const FolderEntry& entry : *processes) {
    pid_t pid = 0;
    const char* end = entry.name.data() + entry.name.size();
    const auto [stop, failure] = std::from_chars(entry.name.data(), end, pid);
    if (failure != std::errc() || stop != end || pid <= 0) continue;
    if (pid == self || !RunsProgram(entry.name, file_name)) continue;
    if (::kill(pid, SIGKILL) == 0) ended.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : ended) {
    while (!Gone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return static_cast<int>(ended.size());
}

}  // namespace brenvault::platform
