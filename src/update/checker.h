// The update check: asks the cloud for the release manifest and, when it names a newer version,
// leaves the pending update command in the install folder and starts the updater to apply it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/host_parts.h"
#include "core/result.h"
#include "core/time_text.h"
#include "logging/logger.h"
#include "update/manifest.h"

namespace brenvault::update {

inline constexpr std::chrono::hours kCheckInterval{6};

// Starts a program with arguments and does not wait for it.
using ProgramStarter = std::function<Status(const std::string& path, const std::vector<std::string>& args)>;

struct CheckerOptions {
  std::string install_folder;    // empty: the folder of the running program
  Clock clock;                   // empty: the system clock
  ProgramStarter start_program;  // empty: started outside this process, so it outlives the service
  // The origin used when "updater.json" names none; empty: the cloud's production address.
  std::string default_update_base_url;
  const struct ReleaseTrust* trust = nullptr;  // null: the release keys built in
};

class Checker final : public UpdateCheck {
 public:
  // The API client carries the store's credentials; the manifest comes from the update origin of
  // "updater.json", never from the store's base URL, which connector users may change.
  Checker(api::Client& api_client, Logger logger, CheckerOptions options = {});

  // The service runs it at start and then every kCheckInterval; results are only logged.
  [[nodiscard]] Status CheckAndApply() override;

  [[nodiscard]] const std::string& install_folder() const { return options_.install_folder; }
  [[nodiscard]] std::string ConfigPath() const;
  // For an install the package manager owns, the newer release the last check found ("updater.json"'s
  // available_version), which only the administrator's package manager installs; the last offered
  // release the check refused and why; the key that signed the installed release ("signed_by").
  [[nodiscard]] ReleaseStatus Releases() const override;

 private:
  [[nodiscard]] Result<Manifest> FetchManifest(const std::string& base_url);
  [[nodiscard]] Status HandOver(const Manifest& manifest, const std::string& current_version);
  // An updater holds the install folder's update lock.
  [[nodiscard]] bool UpdateInProgress() const;

  api::Client& api_client_;
  Logger logger_;
  CheckerOptions options_;
};

}  // namespace brenvault::update
