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

// What the status shows of releases, read in one go from the updater's state.
struct ReleaseStatus {
  std::optional<std::string> package_update;   // the newer release the last check left to the package manager
  std::optional<std::string> refused_release;  // the last offered release the check refused, "VERSION: why"
  std::optional<std::string> signed_by;        // the release key that signed the installed release
};

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // Results are logged; the status tells what the host may show.
  [[nodiscard]] virtual Status CheckAndApply() = 0;
  [[nodiscard]] virtual ReleaseStatus Releases() const { return {}; }
};

}  // namespace brenvault
