// The connector's unit, driven through systemd's manager interface on the system bus.
#include "platform/service_manager.h"

#include <cstdlib>
#include <cstring>

#include "platform/linux/systemd_bus.h"

namespace brenvault::platform {
namespace {

constexpr char kUnit[] = "brenvault-service.service";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";

class SystemdServiceClient final : public ServiceManagerClient {
 public:
  explicit SystemdServiceClient(SystemBus bus) : bus_(std::move(bus)) {}

  Status SendStop() override { return CallJob("StopUnit"); }
  Status Start() override { return CallJob("StartUnit"); }

  Result<bool> IsStopped() override {
    auto state = ActiveState();
    if (!state) return state.error();
    return *state == "inactive" || *state == "failed";
  }

 private:
  Status CallJob(const char* method) {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(bus_.get(), kSystemdService, kSystemdPath, kSystemdManager, method,
                                          error.get(), &reply, "ss", kUnit, "replace");
    const BusMessage owned(reply);
    if (called < 0) return Error(std::string(method) + " " + kUnit + ": " + error.Text(called));
    return Ok();
  }

  Result<std::string> ActiveState() {
    BusError error;
    sd_bus_message* reply = nullptr;
    int called = sd_bus_call_method(bus_.get(), kSystemdService, kSystemdPath, kSystemdManager, "LoadUnit",
                                    error.get(), &reply, "s", kUnit);
    const BusMessage owned(reply);
    if (called < 0) return Error(std::string("LoadUnit ") + kUnit + ": " + error.Text(called));
    const char* path = nullptr;
    if (int read = sd_bus_message_read(reply, "o", &path); read < 0) {
      return Error(std::string("LoadUnit answer: ") + SystemErrorText(-read));
    }
    BusError property_error;
    char* state = nullptr;
    called = sd_bus_get_property_string(bus_.get(), kSystemdService, path, kUnitInterface, "ActiveState",
                                        property_error.get(), &state);
    if (called < 0) return Error(std::string("ActiveState of ") + kUnit + ": " + property_error.Text(called));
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
