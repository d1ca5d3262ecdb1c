// A connection to systemd's manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS moves it, which is how
// tests reach a manager of their own).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace brenvault::platform {

inline constexpr char kSystemdService[] = "org.freedesktop.systemd1";
inline constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
inline constexpr char kSystemdManager[] = "org.freedesktop.systemd1.Manager";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SystemBus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees the error's texts when it goes out of scope.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  [[nodiscard]] bool HasName(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }
  // The bus error's message, else the errno text of `code`.
  [[nodiscard]] std::string Text(int code) const;

 private:
  sd_bus_error error_{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C99 compound literal
};

[[nodiscard]] Result<SystemBus> OpenSystemBus();

}  // namespace brenvault::platform
