/*
 * Connects to the system bus and turns bus failures into readable text.
 */
#include "platform/linux/systemd_bus.h"

#include <cstring>

namespace brenvault::platform {

std::string BusError::Text(int code) const {
  if (error_.message != nullptr && *error_.message != '\0') return error_.message;
  if (error_.name != nullptr) return error_.name;
  // Takes either sign: -13 and 13 both give the text of errno 13.
  return SystemErrorText(code < 0 ? -code : code);
}

Result<SystemBus> OpenSystemBus() {
  sd_bus* bus = nullptr;
  const int opened = sd_bus_open_system(&bus);
  if (opened < 0) return Error(std::string("cannot reach the system bus: ") + SystemErrorText(-opened));
  return SystemBus(bus);
}

}  // namespace brenvault::platform
