// A stand-in for systemd's manager on a private bus: one unit whose program it starts, stops and
// restarts as systemd would, and the transient units the connector starts beside it. Every manager
// call is appended to a file so tests can check what was asked.
//   fake-systemd-manager --unit NAME --exec PROGRAM --calls FILE [--no-autostart]
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One instance is shared by the bus callbacks, which get it as their data pointer. main_pid is 0
// while the unit's program is not running; last_status is the raw value from waitpid, to be read
// with the W macros; stopping is set from StopUnit until the program has been collected.
struct Manager {
  std::string unit;
  std::string unit_path;
  std::string exec;
  std::string calls;
  pid_t main_pid = 0;
  int last_status = 0;
  bool stopping = false;
};

// The file is opened and closed for each line, so a test reading it while the manager runs finds
// the calls made so far.
void Record(const Manager& manager, const std::string& line) {
  std::ofstream(manager.calls, std::ios::app) << line << "\n";
}

// The parent gets the child's pid back at once. The program must be given as a path, since execv
// does not search PATH.
pid_t Spawn(const std::vector<std::string>& argv, bool as_unit) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // What systemd gives a service's processes.
  if (as_unit) setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // A blocked signal stays blocked across exec, so the mask is cleared; otherwise the program
  // could miss the SIGTERM meant to stop it.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
  // unflushed, and 127 then shows up as the unit's exit status.
  _exit(127);
}

// Collects every child that has ended, without blocking. Transient programs are collected too but
// change nothing; only the unit's own program updates the state. Callers run this before they look
// at main_pid, which would otherwise still name an ended process.
void Reap(Manager& manager) {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    if (pid == manager.main_pid) {
      manager.main_pid = 0;
      // Ended by our own stop: a clean stop, as systemd counts SIGTERM.
      manager.last_status = manager.stopping ? 0 : status;
      manager.stopping = false;
    }
  }
}

// After StopUnit this gives "deactivating" until the program has been collected, then "inactive".
// A program that ends by itself with status 3 gives "failed".
const char* ActiveState(Manager& manager) {
  Reap(manager);
  if (manager.main_pid != 0) return manager.stopping ? "deactivating" : "active";
  return manager.last_status == 0 ? "inactive" : "failed";
}

int CheckUnit(Manager& manager, const char* name, sd_bus_error* error) {
  if (manager.unit == name) return 0;
  // Fills in the error and returns a negative code, which the callers hand on so that sd-bus
  // replies with that error.
  return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", name);
}

int LoadUnit(sd_bus_message* message, void* data, sd_bus_error* error) {
  auto& manager = *static_cast<Manager*>(data);
  const char* name = nullptr;
  if (int read = sd_bus_message_read(message, "s", &name); read < 0) return read;
  if (int checked = CheckUnit(manager, name, error); checked < 0) return checked;
  return sd_bus_reply_method_return(message, "o", manager.unit_path.c_str());
}

int StopUnit(sd_bus_message* message, void* data, sd_bus_error* error) {
  auto& manager = *static_cast<Manager*>(data);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (int read = sd_bus_message_read(message, "ss", &name, &mode); read < 0) return read;
  // Recorded before the name is checked, so a call for an unknown unit is in the file as well.
  Record(manager, std::string("StopUnit ") + name);
  if (int checked = CheckUnit(manager, name, error); checked < 0) return checked;
  Reap(manager);
  if (manager.main_pid != 0) {
    manager.stopping = true;
    // The reply does not wait for the program to end; a caller has to follow ActiveState to see
    // that.
    kill(manager.main_pid, SIGTERM);
  }
  return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
}

int StartUnit(sd_bus_message* message, void* data, sd_bus_error* error) {
  auto& manager = *static_cast<Manager*>(data);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (int read = sd_bus_message_read(message, "ss", &name, &mode); read < 0) return read;
  Record(manager, std::string("StartUnit ") + name);
  if (int checked = CheckUnit(manager, name, error); checked < 0) return checked;
  Reap(manager);
  // A unit that is already running is left alone but still gets a job as its answer. Clearing
  // last_status keeps an earlier failure from showing after the new program ends cleanly.
  if (manager.main_pid == 0) {
    manager.last_status = 0;
    manager.main_pid = Spawn({manager.exec}, true);
  }
  return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/2");
}

// One exec property's argv ("a(sasb)", first entry only), entered at the variant.
int ReadExecArgv(sd_bus_message* message, std::vector<std::string>& argv) {
  // Three containers are entered, variant, array and struct, and each needs its own exit at the
  // end.
  sd_bus_message_enter_container(message, 'v', "a(sasb)");
  sd_bus_message_enter_container(message, 'a', "(sasb)");
  sd_bus_message_enter_container(message, 'r', "sasb");
  const char* path = nullptr;
  // The path is read only to get past it; argv carries the program as its first word.
  sd_bus_message_read(message, "s", &path);
  char** strv = nullptr;
  sd_bus_message_read_strv(message, &strv);
  for (char** arg = strv; arg != nullptr && *arg != nullptr; ++arg) {
    argv.emplace_back(*arg);
    // sd_bus_message_read_strv allocates both the strings and the array, so each string is freed
    // here and the array after the loop.
    std::free(*arg);
  }
  std::free(strv);
  int ignore = 0;
  // The flag is not used, but a container cannot be left while it has unread fields.
  sd_bus_message_read(message, "b", &ignore);
  sd_bus_message_exit_container(message);
  sd_bus_message_exit_container(message);
  return sd_bus_message_exit_container(message);
}

// Reads the properties systemd would take: ExecStart is run, ExecStopPost only recorded.
int StartTransientUnit(sd_bus_message* message, void* data, sd_bus_error*) {
  auto& manager = *static_cast<Manager*>(data);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (int read = sd_bus_message_read(message, "ss", &name, &mode); read < 0) return read;
  std::vector<std::string> argv;
  std::vector<std::string> stop_post;
  if (int entered = sd_bus_message_enter_container(message, 'a', "(sv)"); entered < 0) return entered;
  // Returns 0 at the end of the array, which ends the loop.
  while (sd_bus_message_enter_container(message, 'r', "sv") > 0) {
    const char* property = nullptr;
    if (int read = sd_bus_message_read(message, "s", &property); read < 0) return read;
    if (std::strcmp(property, "ExecStart") == 0) {
      ReadExecArgv(message, argv);
    } else if (std::strcmp(property, "ExecStopPost") == 0) {
      ReadExecArgv(message, stop_post);
    } else {
      // An unwanted value still has to be consumed, or leaving the entry would fail and the next
      // one could not be read.
      sd_bus_message_skip(message, "v");
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  std::string line = std::string("StartTransientUnit ") + name;
  for (const std::string& arg : argv) line += " " + arg;
  Record(manager, line);
  if (!stop_post.empty()) {
    std::string post = std::string("ExecStopPost of ") + name + ":";
    for (const std::string& arg : stop_post) post += " " + arg;
    Record(manager, post);
  }
  // The pid is not kept, so this program's end does not touch the unit's state, and StopUnit does
  // not reach it.
  if (!argv.empty()) Spawn(argv, false);
  return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/3");
}

int GetActiveState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                   sd_bus_error*) {
  return sd_bus_message_append(reply, "s", ActiveState(*static_cast<Manager*>(data)));
}

// As waitid's si_code: 1 exited, 2 killed; 0 before the program ever ended.
int GetExecMainCode(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                    sd_bus_error*) {
  auto& manager = *static_cast<Manager*>(data);
  Reap(manager);
  const int status = manager.last_status;
  const int32_t code = status == 0 ? 0 : WIFEXITED(status) ? 1 : WIFSIGNALED(status) ? 2 : 0;
  return sd_bus_message_append(reply, "i", code);
}

// Read together with ExecMainCode: a program that exits with 3 gives code 1 and status 3, one
// killed by SIGKILL gives code 2 and status 9.
int GetExecMainStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                      sd_bus_error*) {
  auto& manager = *static_cast<Manager*>(data);
  Reap(manager);
  const int status = manager.last_status;
  const int32_t value = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return sd_bus_message_append(reply, "i", value);
}

const sd_bus_vtable kServiceTable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ExecMainCode", "i", GetExecMainCode, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", GetExecMainStatus, 0, 0), SD_BUS_VTABLE_END};

// GetUnit shares LoadUnit's handler, as the single unit counts as loaded from the start. The
// unprivileged flag matters on a system bus, where sd-bus otherwise checks the caller's privileges
// before the method runs.
const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", StopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", StartTransientUnit,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// No change signal is declared, so a client learns of a new state only by reading the property
// again.
const sd_bus_vtable kUnitTable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ActiveState", "s", GetActiveState, 0, 0), SD_BUS_VTABLE_END};

// The signal handler does nothing but set this flag; the main loop does the actual shutting down.
volatile sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  Manager manager;
  bool autostart = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-autostart")
      autostart = false;
    else if (i + 1 < argc && arg == "--unit")
      manager.unit = argv[++i];
    else if (i + 1 < argc && arg == "--exec")
      manager.exec = argv[++i];
    else if (i + 1 < argc && arg == "--calls")
      manager.calls = argv[++i];
  }
  char* escaped = nullptr;
  // Escapes what an object path may not contain: "a.service" becomes "a_2eservice" under the
  // prefix. The result is allocated and freed once copied.
  sd_bus_path_encode("/org/freedesktop/systemd1/unit", manager.unit.c_str(), &escaped);
  manager.unit_path = escaped;
  std::free(escaped);

  signal(SIGTERM, [](int) { g_stop = 1; });
  sd_bus* bus = nullptr;
  // The system bus address can be pointed at a private bus through DBUS_SYSTEM_BUS_ADDRESS. The
  // name is requested last, so a client that sees it finds the objects already in place.
  if (sd_bus_open_system(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                               kManagerTable, &manager) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, manager.unit_path.c_str(), "org.freedesktop.systemd1.Unit",
                               kUnitTable, &manager) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, manager.unit_path.c_str(), "org.freedesktop.systemd1.Service",
                               kServiceTable, &manager) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
    std::fprintf(stderr, "fake-systemd-manager: cannot serve on the bus\n");
    return 1;
  }
  if (autostart && !manager.exec.empty()) manager.main_pid = Spawn({manager.exec}, true);
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a parent waiting for "ready" would not see
  // it.
  std::fflush(stdout);
  while (!g_stop) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) break;
    Reap(manager);
    // Waits only when no message is pending, and at most 100000 µs, a tenth of a second, so ended
    // children are collected and a stop is noticed even on a quiet bus.
    if (processed == 0) sd_bus_wait(bus, 100000);
  }
  // Waits for the unit's program to end, so that it does not outlive the manager.
  if (manager.main_pid != 0) {
    kill(manager.main_pid, SIGTERM);
    waitpid(manager.main_pid, nullptr, 0);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
