// What the service host needs of the parts it wires together. The parts do not know the host; the
// adapters at the end of this file present each of them (the sync engine, the control server, the
// update checker) as one of these. The launcher's interface is its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "launcher/launcher.h"
#include "logging/logger.h"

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
  // Binds in a task of its own: a port that cannot be bound is logged there and does not fail Start.
  [[nodiscard]] virtual Status Start() = 0;
  virtual void Stop() = 0;
};

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  virtual void CheckAndApply() = 0;
  // The newer release the last check left to the package manager, if any.
  [[nodiscard]] virtual std::optional<std::string> PackageUpdate() const { return std::nullopt; }
  // The last offered release the check refused, "VERSION: why", if any.
  [[nodiscard]] virtual std::optional<std::string> RefusedRelease() const { return std::nullopt; }
  // The release key that signed the installed release, once the updater installed one.
  [[nodiscard]] virtual std::optional<std::string> ReleaseSignedBy() const { return std::nullopt; }
};

// The service host's view of a part that has these operations but no reason to know the host.
template <typename Part>
class AutoSyncOf final : public AutoSyncControl {
 public:
  explicit AutoSyncOf(std::shared_ptr<Part> part) : part_(std::move(part)) {}
  void StartAutoSync() override { part_->StartAutoSync(); }
  void StopAutoSync() override { part_->StopAutoSync(); }

 private:
  std::shared_ptr<Part> part_;
};

template <typename Part>
class ControlServerOf final : public ControlServer {
 public:
  explicit ControlServerOf(std::shared_ptr<Part> part) : part_(std::move(part)) {}
  Status Start() override { return part_->Start(); }
  void Stop() override { part_->Stop(); }

 private:
  std::shared_ptr<Part> part_;
};

// One checker serves the periodic check and the control channel's manual one.
template <typename Part>
class UpdateCheckOf final : public UpdateCheck {
 public:
  explicit UpdateCheckOf(std::shared_ptr<Part> part) : part_(std::move(part)) {}
  void CheckAndApply() override { (void)part_->CheckAndApply(); }
  [[nodiscard]] std::optional<std::string> PackageUpdate() const override { return part_->PackageUpdate(); }
  [[nodiscard]] std::optional<std::string> RefusedRelease() const override { return part_->RefusedRelease(); }
  [[nodiscard]] std::optional<std::string> ReleaseSignedBy() const override {
    return part_->ReleaseSignedBy();
  }

 private:
  std::shared_ptr<Part> part_;
};

}  // namespace brenvault
