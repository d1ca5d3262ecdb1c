// The connector's unit, driven through systemd's manager interface on the system bus.
#include "platform/service_manager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/systemd_bus.h"

namespace brenvault::platform {
namespace {

// Starts, stops and inspects one systemd unit through blocking D-Bus calls on a single system bus
// connection. Start and stop queue a job with the manager; a start then polls that job until it
// leaves the bus, while a stop returns at once. State and exit details are properties of the
// unit's own object, so those queries first ask the manager for its path. Failures on the way come
// back as errors naming the call, except in the exit detail, which falls back to an empty text.
constexpr char kUnit[] = "brenvault-service.service";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr char kJobInterface[] = "org.freedesktop.systemd1.Job";
constexpr char kServiceInterface[] = "org.freedesktop.systemd1.Service";
// Longer than systemd's default start timeout (90 s): the job ends before this does.
constexpr auto kJobDeadline = std::chrono::seconds(120);
constexpr auto kJobPoll = std::chrono::milliseconds(100);

// "reloading" counts as running because the service keeps working through a reload. States not
// listed, "inactive" among them, fall through to stopped.
ServiceRunState FromActiveState(const std::string& state) {
  if (state == "active" || state == "reloading") return ServiceRunState::kRunning;
  if (state == "activating") return ServiceRunState::kStarting;
  if (state == "deactivating") return ServiceRunState::kStopping;
  if (state == "failed") return ServiceRunState::kFailed;
  return ServiceRunState::kStopped;
}

// Holds the connection for its whole life and takes no lock. An sd-bus connection is not
// thread-safe, so calls on one client must not overlap.
class SystemdServiceClient final : public ServiceManagerClient {
 public:
  explicit SystemdServiceClient(SystemBus bus) : bus_(std::move(bus)) {}

  // Success means the stop job was accepted, not that the service has ended; RunState shows how
  // far it has come.
  Status SendStop() override {
    auto job = CallJob("StopUnit");
    if (!job) return job.error();
    return Ok();
  }

  // StartUnit answers once the job is queued; the job stays until the start has succeeded (for a
  // notify service: it reported ready) or failed, so waiting for it to go is waiting for the start.
  Status Start() override {
    auto job = CallJob("StartUnit");
    if (!job) return job.error();
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + kJobDeadline;
    while (JobIsQueued(*job)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return Error(std::string("the start of ") + kUnit + " did not end within 120 s");
      }
      std::this_thread::sleep_for(kJobPoll);
    }
    // A failed start ends its job too, so Ok says only that the job is over; RunState tells
    // whether the service came up.
    return Ok();
  }

  Result<ServiceRunState> RunState() override {
    auto state = ActiveState();
    if (!state) return state.error();
    return FromActiveState(*state);
  }

  // The service's ExecMainCode (as waitid's si_code: 1 exited, 2 killed, 3 dumped core) and
  // ExecMainStatus (the exit status or the signal).
  std::string ExitDetail() override {
    auto path = UnitPath();
    if (!path) return "";
    int32_t code = 0;
    int32_t status = 0;
    BusError code_error;
    BusError status_error;
    // Both properties sit on the Service interface, while ActiveState is on the Unit interface of
    // the same object. Type 'i' must match the int32_t targets.
    if (sd_bus_get_property_trivial(bus_.get(), kSystemdService, path->c_str(), kServiceInterface,
                                    "ExecMainCode", code_error.get(), 'i', &code) < 0 ||
        sd_bus_get_property_trivial(bus_.get(), kSystemdService, path->c_str(), kServiceInterface,
                                    "ExecMainStatus", status_error.get(), 'i', &status) < 0) {
      return "";
    }
    if (code == 1) return "its program exited with status " + std::to_string(status);
    if (code == 2 || code == 3) return "its program was ended by signal " + std::to_string(status);
    // Any other code, such as 0 while no main process has exited yet, gives no detail.
    return "";
  }

 private:
  // LoadUnit also answers for a unit that systemd does not hold in memory, as a stopped one may
  // be, where GetUnit would fail.
  Result<std::string> UnitPath() {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus_.get(), kSystemdService, kSystemdPath, kSystemdManager,
                                          "LoadUnit", error.get(), &reply, "s", kUnit);
    // Wrapped before the result is checked, so that the error returns below leave no reply behind.
    const BusMessage owned(reply);
    if (called < 0) return Error(std::string("LoadUnit ") + kUnit + ": " + error.Text(called));
    const char* path = nullptr;
    if (int read = sd_bus_message_read(reply, "o", &path); read < 0) {
      return Error(std::string("LoadUnit answer: ") + SystemErrorText(-read));
    }
    return std::string(path);
  }

  // Shared by start and stop, which take the same two strings: the unit and the job mode.
  // "replace" lets the new job displace a conflicting queued one, so a stop can overtake a pending
  // start. Returns the job's object path.
  Result<std::string> CallJob(const char* method) {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus_.get(), kSystemdService, kSystemdPath, kSystemdManager, method,
                                          error.get(), &reply, "ss", kUnit, "replace");
    const BusMessage owned(reply);
    if (called < 0) return Error(std::string(method) + " " + kUnit + ": " + error.Text(called));
    const char* job = nullptr;
    if (int read = sd_bus_message_read(reply, "o", &job); read < 0) {
      return Error(std::string(method) + " answer: " + SystemErrorText(-read));
    }
    // The text read belongs to the reply message, so it is copied before that goes.
    return std::string(job);
  }

  // A finished job's object is gone from the bus; any answer but its state counts as finished.
  bool JobIsQueued(const std::string& job) {
    BusError error;
    char* state = nullptr;
    const int called = sd_bus_get_property_string(bus_.get(), kSystemdService, job.c_str(), kJobInterface,
                                                  "State", error.get(), &state);
    if (called < 0) return false;
    // Only the presence of the property matters; its value is released unread.
    std::free(state);
    return true;
  }

  Result<std::string> ActiveState() {
    auto path = UnitPath();
    if (!path) return path.error();
    BusError property_error;
    char* state = nullptr;
    const int called = sd_bus_get_property_string(bus_.get(), kSystemdService, path->c_str(), kUnitInterface,
                                                  "ActiveState", property_error.get(), &state);
    if (called < 0) return Error(std::string("ActiveState of ") + kUnit + ": " + property_error.Text(called));
    // sd-bus allocates this string for the caller, hence the copy and then the free.
    std::string text(state);
    std::free(state);
    return text;
  }

  SystemBus bus_;
};

}  // namespace

Result<std::unique_ptr<ServiceManagerClient>> ConnectToConnectorService() {
  auto bus = OpenSystemBus();
  if (!bus) return bus.error();
  return std::unique_ptr<ServiceManagerClient>(std::make_unique<SystemdServiceClient>(std::move(*bus)));
}

}  // namespace brenvault::platform
