// What the service host runs its parts through. The sync engine, the control server and the update
// checker implement these themselves, so the host wires them in as they are; they sit here, below
// all three, so none of them needs to know the host. The launcher's interface is its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace brenvault {

class AutoSyncControl {
 public:
  virtual ~AutoSyncControl() = default;
  virtual void StartAutoSync() = 0;
  virtual void StopAutoSync() = 0;
};

class ControlServer {
 public:
  virtual ~ControlServer() = default;
  // Fails when the channel cannot be opened: the host does not run without it.
  [[nodiscard]] virtual Status Start() = 0;
  virtual void Stop() = 0;
};

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // Results are logged; the status tells what the host may show.
  [[nodiscard]] virtual Status CheckAndApply() = 0;
  // The newer release the last check left to the package manager, if any.
  [[nodiscard]] virtual std::optional<std::string> PackageUpdate() const { return std::nullopt; }
  // The last offered release the check refused, "VERSION: why", if any.
  [[nodiscard]] virtual std::optional<std::string> RefusedRelease() const { return std::nullopt; }
  // The release key that signed the installed release, once the updater installed one.
  [[nodiscard]] virtual std::optional<std::string> ReleaseSignedBy() const { return std::nullopt; }
};

}  // namespace brenvault
