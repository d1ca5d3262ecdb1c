/*
 * Runs one round of the update check and, when a newer release passes verification, leaves it for
 * the updater program. CheckAndApply loads the config, fetches and decodes the manifest, verifies
 * it, then either hands it over or, for a package-managed install, only records the version found.
 * The config file carries state from one round to the next, and Releases reads it back. In a
 * handover the pending command must be on disk before the updater starts, and the update lock
 * keeps a second updater from being started meanwhile.
 */
#include "update/checker.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "update/release_signature.h"
#include "update/update_origin.h"
#include "update/updater_config.h"
#include "update/version.h"

namespace brenvault::update {

// Fills the empty folder, clock and starter once, so the other methods use them unchecked. A null
// trust is left as it is and replaced by the built-in keys at verification. The API client is held
// by reference and must outlive the Checker.
Checker::Checker(api::Client& api_client, Logger logger, CheckerOptions options)
    : api_client_(api_client), logger_(std::move(logger)), options_(std::move(options)) {
  if (options_.install_folder.empty()) options_.install_folder = platform::InstallFolder();
  if (!options_.clock) options_.clock = SystemClock();
  if (!options_.start_program) options_.start_program = platform::StartProgramOutsideService;
}

std::string Checker::ConfigPath() const { return options_.install_folder + "/" + kUpdaterConfigFile; }

// Reads the file on each call, so it reports what was last saved there. A config that fails to
// load gives an empty answer, not an error, and empty texts become nullopt.
ReleaseStatus Checker::Releases() const {
  ReleaseStatus releases;
  auto config = LoadUpdaterConfig(ConfigPath(), SystemTime{});
  if (!config) return releases;
  const auto unless_empty = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  if (platform::PathExists(options_.install_folder + "/" + kPackageManagedFile)) {
    releases.package_update = unless_empty(config->available_version);
  }
  releases.refused_release = unless_empty(config->refused_release);
  releases.signed_by = unless_empty(config->signed_by);
  return releases;
}

// Checks the origin before the signed request goes out, so a refused origin is never contacted.
// One unacceptable component address then refuses the whole manifest.
Result<Manifest> Checker::FetchManifest(const std::string& base_url) {
  if (Status origin = CheckUpdateBaseURL(base_url); !origin) return origin.error();
  // A manifest is a few hundred bytes; an answer the size of a state file's limit is not one.
  auto body = api_client_.DoSignedRequestTo(base_url, "GET", "/updates/manifest", kMaxUpdaterFileBytes);
  if (!body) {
    logger_.Error("Failed to fetch manifest via signed request", {{"error", body.error()}});
    return body.error();
  }
  auto manifest = DecodeManifest(*body);
  if (!manifest) return manifest.error();
  const std::pair<const char*, const Component*> components[] = {{"service", &manifest->components.service},
                                                                 {"app", &manifest->components.app}};
  for (const auto& [name, component] : components) {
    // A component that is missing or null in the JSON decodes with an empty address, so there is
    // nothing to check.
    if (component->url.empty()) continue;
    if (Status address = CheckDownloadAddress(base_url, name, component->url); !address) {
      return address.error();
    }
  }
  return manifest;
}

Status Checker::CheckAndApply() {
  logger_.Info("Checking for updates...");
  auto config = LoadUpdaterConfigRepairing(ConfigPath(), options_.clock(), logger_);
  if (!config) {
    logger_.Error("Failed to load updater config", {{"error", config.error()}});
    return config.error();
  }
  const std::string configured =
      config->update_base_url.empty() ? options_.default_update_base_url : config->update_base_url;
  auto manifest = FetchManifest(UpdateBaseURL(configured));
  if (!manifest) {
    logger_.Error("Failed to fetch manifest", {{"error", manifest.error()}});
    return manifest.error();
  }
  // Cleared first so that the saved value can only come from this round: once the package manager
  // has installed the release, the next check finds nothing newer and the old offer goes away.
  config->available_version.clear();
  // With 1.4.0 installed and 1.5.0 as failed_version, an offer of 1.5.0 is only logged, while
  // 1.5.1 goes on to verification. The failed version is compared as exact text.
  if (IsNewer(manifest->version, config->current_version) && manifest->version == config->failed_version) {
    logger_.Warn("Release was rolled back here because its service did not run; waiting for a newer one",
                 {{"version", manifest->version}});
  } else if (IsNewer(manifest->version, config->current_version)) {
    auto signed_by =
        VerifyRelease(*manifest, ReleaseCheck{options_.trust ? options_.trust : &BuiltInReleaseTrust(),
                                              options_.clock(), config->channel, config->current_version});
    if (!signed_by) {
      logger_.Warn("Refused the offered release",
                   {{"version", manifest->version}, {"reason", signed_by.error()}});
      // Stored as the version, a colon and the reason. The check itself worked, so it still
      // returns Ok. Later rounds that find nothing newer keep this text; a release that verifies
      // clears it and another refusal replaces it.
      config->refused_release = manifest->version + ": " + signed_by.error().Text();
      config->last_check = options_.clock();
      (void)SaveUpdaterConfig(ConfigPath(), *config);
      return Ok();
    }
    config->refused_release.clear();
    logger_.Info(
        "New version available",
        {{"new", manifest->version}, {"current", config->current_version}, {"signedBy", *signed_by}});
    if (!platform::PathExists(options_.install_folder + "/" + kPackageManagedFile)) {
      // Returns without the save below, so this method does not write the config once an updater,
      // which records the new version itself, may be running.
      return HandOver(*manifest, config->current_version);
    }
    // Swapping dpkg's files would leave its database naming programs that are not installed.
    logger_.Info("This install takes its updates from the package manager", {{"new", manifest->version}});
    config->available_version = manifest->version;
  } else {
    logger_.Info("No updates available");
  }
  config->last_check = options_.clock();
  (void)SaveUpdaterConfig(ConfigPath(), *config);
  return Ok();
}

Status Checker::HandOver(const Manifest& manifest, const std::string& current_version) {
  // The service an updater just started checks at once, before the updater recorded the new version:
  // a second updater then would stop it in the middle of the first one's confirmation.
  if (UpdateInProgress()) {
    logger_.Info("An update is being applied; not starting another", {{"version", manifest.version}});
    return Ok();
  }
  // The command carries the whole manifest with its signature, together with the version it is to
  // replace.
  auto command = EncodeUpdateCommand(UpdateCommand{manifest, current_version});
  if (!command) return command.error().Wrap("failed to encode pending update command");
  const std::string pending = options_.install_folder + "/" + kPendingUpdateFile;
  // The replacement is atomic, so a reader finds either the previous command or this one, not half
  // of it.
  if (Status written = platform::ReplaceFileAtomically(pending, *command, platform::FileAccess::kShared);
      !written) {
    return written.error().Wrap("failed to write pending update command");
  }
  const std::string updater = options_.install_folder + "/" + platform::ProgramFileName("updater");
  // When the start fails, the pending command stays in the folder and the next handover overwrites
  // it.
  if (Status started = options_.start_program(updater, {"--apply"}); !started) {
    logger_.Error("Failed to start updater", {{"error", started.error()}});
    return started.error();
  }
  return Ok();
}

// Probes the lock by trying to take it. Only kBusy means that another holder exists; a different
// failure counts as no update in progress.
bool Checker::UpdateInProgress() const {
  auto lock = platform::FileLock::TryAcquire(options_.install_folder + "/" + kUpdateLockFile);
  return !lock && lock.error().Is(ErrorCode::kBusy);
}

}  // namespace brenvault::update
