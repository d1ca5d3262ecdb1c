// Machine-scoped data protection: bytes any account on this machine can turn back, no other machine can.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  [[nodiscard]] virtual Result<std::string> Protect(std::string_view plain) const = 0;
  [[nodiscard]] virtual Result<std::string> Unprotect(std::string_view blob) const = 0;
};

// How messages name this system's two operations ("CryptProtectData" and "CryptUnprotectData" on
// Windows).
struct DataProtectionNames {
  const char* protect;
  const char* unprotect;
};
DataProtectionNames MachineDataProtectionNames();

// The protector of this machine.
std::shared_ptr<const DataProtector> MachineDataProtector();
// The protector that a machine with this identifier would have (tests use two of them).
std::shared_ptr<const DataProtector> DataProtectorForMachine(const std::string& machine_id);

}  // namespace brenvault::platform
