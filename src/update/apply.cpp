#include "update/apply.h"

#include <algorithm>

#include "core/hash.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/manifest.h"
#include "update/release_signature.h"
#include "update/update_origin.h"
#include "update/updater_config.h"

namespace brenvault::update {
namespace {

constexpr char kServiceProgram[] = "brenvault-service";
constexpr char kAppProgram[] = "brenvault-app";

struct Installed {
  std::string name;  // "service" or "app"
  std::string program;
};

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

Installed InstalledProgram(const ApplyOptions& options, const std::string& name, const char* base) {
  return {name, Join(options.install_folder, platform::ProgramFileName(base))};
}

// The programs of one installed version, as they were before the first attempt to replace them.
// "backup-complete" lists the programs that were installed; it is written last, so a backup
// without it was cut short before anything was replaced and is taken again.
struct Backup {
  std::string folder;
  std::vector<std::string> installed;  // names of the programs that existed

  std::string CopyOf(const Installed& program) const {
    return Join(folder, platform::ProgramFileName(program.name) + ".bak");
  }
  bool HadInstalled(const Installed& program) const {
    return std::find(installed.begin(), installed.end(), program.name) != installed.end();
  }
};

constexpr char kBackupComplete[] = "backup-complete";

// The version becomes part of a file name: it must stay one plain name.
Status CheckVersionIsPlain(const std::string& version) {
  if (version.empty()) return Error("manifest version is empty");
  if (version.find_first_of("/\\:") != std::string::npos || version.find("..") != std::string::npos) {
    return Error("manifest version " + Quote(version) + " is not a plain version");
  }
  return Ok();
}

// The digest the manifest names: "sha256:" and 64 lower-case hex digits, compared exactly.
Result<std::string> ExpectedSha256(const std::string& checksum) {
  const size_t colon = checksum.find(':');
  if (colon == std::string::npos || checksum.find(':', colon + 1) != std::string::npos) {
    return Error("invalid checksum format");
  }
  const std::string algorithm = checksum.substr(0, colon);
  if (algorithm != "sha256") return Error("unsupported algo: " + algorithm);
  return checksum.substr(colon + 1);
}

struct Downloaded {
  int64_t size = 0;
  std::string sha256;
};

// Stops as soon as the body passes `limit` bytes, so a server cannot make the updater write more
// than the manifest promised; the digest is taken as the bytes arrive.
Result<Downloaded> DownloadFile(net::HttpClient& http, const std::string& url, const std::string& path,
                                int64_t limit, const ApplyOptions& options) {
  auto file = platform::OutputFile::CreateNew(path, platform::FileAccess::kPrivate);
  if (!file) return file.error();
  net::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  request.timeout = std::chrono::milliseconds(0);
  request.stall_bytes_per_second = options.stall_bytes_per_second;
  request.stall_time = options.stall_time;
  long status = 0;
  Downloaded downloaded;
  DigestStream digest(DigestAlgorithm::kSha256);
  net::HttpHandlers handlers;
  handlers.on_headers = [&](long code) { status = code; };
  handlers.on_body = [&](std::string_view chunk) -> Status {
    if (status < 200 || status > 299) return Ok();
    downloaded.size += static_cast<int64_t>(chunk.size());
    if (downloaded.size > limit) {
      return Error("more than the manifest's " + std::to_string(limit) + " bytes");
    }
    digest.Update(chunk);
    return file->Write(chunk);
  };
  auto outcome = http.Send(request, handlers);
  if (!outcome) return outcome.error();
  if (outcome->status < 200 || outcome->status > 299) {
    return Error("bad status: " + std::to_string(outcome->status));
  }
  if (Status closed = file->Close(); !closed) return closed.error();
  downloaded.sha256 = digest.FinishHex();
  return downloaded;
}

Result<std::string> DownloadAndVerify(const std::string& name, const Component& component,
                                      const std::string& version, const std::string& folder,
                                      const Logger& logger, const ApplyCollaborators& collaborators,
                                      const ApplyOptions& options) {
  const std::string target = Join(folder, platform::ProgramFileName("brenvault-" + name + "-" + version));
  // Both checks come before the download: the size bounds it and the digest is taken as it arrives.
  if (component.size <= 0) return Error("manifest size for " + name + " must be positive");
  auto want = ExpectedSha256(component.checksum);
  if (!want) return want.error().Wrap("checksum verification failed for " + name);
  logger.Info("Downloading component", {{"component", name}, {"url", component.url}, {"dest", target}});
  auto downloaded = DownloadFile(*collaborators.http, component.url, target, component.size, options);
  if (!downloaded) return downloaded.error().Wrap("download " + name + " failed");
  if (downloaded->size != component.size) {
    return Error("downloaded size mismatch for " + name + ": expected " + std::to_string(component.size) +
                 ", got " + std::to_string(downloaded->size));
  }
  if (downloaded->sha256 != *want) {
    return Error("mismatch: want " + *want + ", got " + downloaded->sha256)
        .Wrap("checksum verification failed for " + name);
  }
  return target;
}

// Copies through a temporary file beside the target, so a program is never half written; the
// copy is runnable and keeps the owner of the file it replaces.
Status InstallCopy(const std::string& source, const std::string& target) {
  auto bytes = platform::ReadWholeFile(source);
  if (!bytes) return bytes.error();
  return platform::ReplaceFileAtomically(target, *bytes, platform::FileAccess::kProgram);
}

bool IsDown(platform::ServiceRunState state) {
  return state == platform::ServiceRunState::kStopped || state == platform::ServiceRunState::kFailed;
}

// A start counts only when the service is running and still running after the settle time: a
// program that exits at once, crashes in its first seconds or never reports ready is caught here.
Status StartAndConfirm(const ApplyCollaborators& collaborators, const ApplyOptions& options) {
  auto service = collaborators.connect_service();
  if (!service) return service.error();
  if (Status started = (*service)->Start(); !started) return started;
  Scheduler& time = *options.time;
  const auto settled = time.Ticks() + options.settle_time;
  for (;;) {
    auto state = (*service)->RunState();
    if (!state) return state.error().Wrap("cannot read the service's state");
    if (*state != platform::ServiceRunState::kRunning) {
      const std::string why = (*service)->ExitDetail();
      return Error(std::string("the service is ") + platform::ServiceRunStateName(*state) +
                   " after its start" + (why.empty() ? "" : ": " + why));
    }
    const auto now = time.Ticks();
    if (now >= settled) return Ok();
    time.SleepFor(
        std::min(options.start_poll, std::chrono::duration_cast<Scheduler::Duration>(settled - now)));
  }
}

// Puts back what was installed before this attempt (a program that was not installed is removed)
// and starts the old service, confirmed as a new one would be.
void Rollback(const Logger& logger, const Backup& backup, const std::vector<Installed>& programs,
              const ApplyCollaborators& collaborators, const ApplyOptions& options) {
  logger.Info("Rolling back...");
  // A new program that exits at once leaves the manager waiting to restart it (systemd's RestartSec):
  // stopped now, the old program starts at once instead of after that pause.
  if (Status stopped = StopService(collaborators, options); !stopped) {
    logger.Warn("Could not stop the failed release's service before the rollback",
                {{"error", stopped.error()}});
  }
  for (const Installed& program : programs) {
    const Status restored = backup.HadInstalled(program)
                                ? InstallCopy(backup.CopyOf(program), program.program)
                                : platform::RemoveFile(program.program);
    if (!restored) {
      logger.Error("Could not restore program", {{"program", program.program}, {"error", restored.error()}});
    }
  }
  if (Status started = StartAndConfirm(collaborators, options); !started) {
    logger.Error("Could not start service after rollback", {{"error", started.error()}});
  }
}

Result<Backup> ReadCompleteBackup(const std::string& folder) {
  auto text = platform::ReadStateFile(Join(folder, kBackupComplete), kMaxUpdaterFileBytes);
  if (!text) return text.error();
  Backup backup{folder, {}};
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string name = text->substr(start, end - start);
    if (name == "service" || name == "app") backup.installed.push_back(name);
    start = end + 1;
  }
  return backup;
}

// A program that exists but cannot be backed up would leave a later rollback with nothing to
// restore, so the update stops here, before anything is replaced. A complete backup of the same
// version is kept as it is: the programs installed now may be a half-done swap of an attempt that
// was cut short.
Result<Backup> BackUp(const std::string& installed_version, const std::vector<Installed>& programs,
                      const ApplyOptions& options) {
  if (Status plain = CheckVersionIsPlain(installed_version); !plain) {
    return plain.error().Wrap("the installed version cannot name a backup");
  }
  const std::string versions = Join(options.install_folder, "versions");
  const std::string folder = Join(versions, installed_version);
  if (auto kept = ReadCompleteBackup(folder)) return kept;
  for (const std::string& made : {versions, folder}) {
    if (Status created = platform::MakeDirectories(made, platform::FileAccess::kShared); !created) {
      return created.error().Wrap("failed to create backup folder");
    }
  }
  Backup backup{folder, {}};
  std::string listing;
  for (const Installed& program : programs) {
    if (!platform::PathExists(program.program)) {
      (void)platform::RemoveFile(backup.CopyOf(program));
      continue;
    }
    if (Status copied = InstallCopy(program.program, backup.CopyOf(program)); !copied) {
      return copied.error().Wrap("failed to back up " + program.name);
    }
    backup.installed.push_back(program.name);
    listing += program.name + "\n";
  }
  if (Status marked = platform::ReplaceFileAtomically(Join(folder, kBackupComplete), listing,
                                                      platform::FileAccess::kShared);
      !marked) {
    return marked.error().Wrap("failed to back up");
  }
  return backup;
}

struct Downloads {
  platform::PrivateTempFolder folder;
  std::string service;
  std::string app;
};

// The command was written by the service, but root checks again what it is about to fetch: only
// the origin of "updater.json" (or the built-in one) and HTTPS addresses are taken.
Status CheckAddresses(const Manifest& manifest, const UpdaterConfig& state, const ApplyOptions& options) {
  const std::string configured =
      state.update_base_url.empty() ? options.default_update_base_url : state.update_base_url;
  const std::string base_url = UpdateBaseURL(configured);
  if (Status origin = CheckUpdateBaseURL(base_url); !origin) return origin.error();
  if (Status ok = CheckDownloadAddress(base_url, "service", manifest.components.service.url); !ok) return ok;
  return CheckDownloadAddress(base_url, "app", manifest.components.app.url);
}

Result<Downloads> DownloadBoth(const Manifest& manifest, const UpdaterConfig& state, const Logger& logger,
                               const ApplyCollaborators& collaborators, const ApplyOptions& options) {
  if (Status addresses = CheckAddresses(manifest, state, options); !addresses) return addresses.error();
  // A fresh folder only this account can open: nobody can plant a link at a download's name or
  // swap a verified file before it is installed.
  auto folder = platform::PrivateTempFolder::Create(options.temp_folder, "brenvault-update-");
  if (!folder) return folder.error().Wrap("failed to create download folder");
  Downloads downloads{std::move(*folder), {}, {}};
  auto service = DownloadAndVerify("service", manifest.components.service, manifest.version,
                                   downloads.folder.path(), logger, collaborators, options);
  if (!service) return service.error();
  auto app = DownloadAndVerify("app", manifest.components.app, manifest.version, downloads.folder.path(),
                               logger, collaborators, options);
  if (!app) return app.error();
  downloads.service = std::move(*service);
  downloads.app = std::move(*app);
  return downloads;
}

Result<UpdateCommand> ReadCommand(const Logger& logger, const std::string& path) {
  logger.Info("Reading update command", {{"path", path}});
  auto text = platform::ReadStateFile(path, kMaxUpdaterFileBytes);
  if (!text) return text.error().Wrap("no pending update");
  auto command = DecodeUpdateCommand(*text);
  if (!command) return command.error().Wrap("invalid update command");
  return command;
}

Status RecordVersion(const std::string& version, const std::string& signed_by, const ApplyOptions& options,
                     SystemTime now) {
  const std::string path = Join(options.install_folder, kUpdaterConfigFile);
  auto config = LoadUpdaterConfig(path, now);
  if (!config) return config.error();
  config->current_version = version;
  config->signed_by = signed_by;
  config->refused_release.clear();
  config->failed_version.clear();
  config->last_check = now;
  return SaveUpdaterConfig(path, *config);
}

// Without this, the rolled-back service's next check would hand the same release over again, and
// each attempt stops the service once more.
Status RecordFailedVersion(const std::string& version, const ApplyOptions& options, SystemTime now) {
  const std::string path = Join(options.install_folder, kUpdaterConfigFile);
  auto config = LoadUpdaterConfig(path, now);
  if (!config) return config.error();
  config->failed_version = version;
  return SaveUpdaterConfig(path, *config);
}

}  // namespace

Status VerifyChecksum(const std::string& path, const std::string& checksum) {
  auto want = ExpectedSha256(checksum);
  if (!want) return want.error();
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return bytes.error();
  const std::string got = Sha256Hex(*bytes);
  if (got != *want) return Error("mismatch: want " + *want + ", got " + got);
  return Ok();
}

Status StopService(const ApplyCollaborators& collaborators, const ApplyOptions& options) {
  auto service = collaborators.connect_service();
  if (!service) return service.error().Wrap("could not access service");
  if (Status sent = (*service)->SendStop(); !sent) {
    auto state = (*service)->RunState();
    if (state && IsDown(*state)) return Ok();
    return sent.error().Wrap("could not send stop control");
  }
  Scheduler& time = *options.time;
  const auto deadline = time.Ticks() + options.stop_deadline;
  for (;;) {
    auto state = (*service)->RunState();
    if (state && IsDown(*state)) return Ok();
    if (time.Ticks() > deadline) return Error("timeout waiting for service to stop");
    time.SleepFor(options.stop_poll);
  }
}

Status ApplyUpdate(const Logger& logger, const ApplyCollaborators& collaborators,
                   const ApplyOptions& options) {
  const Scheduler& time = *options.time;
  // Two updaters at once would share the service, the backups and the program files.
  auto lock = platform::FileLock::TryAcquire(Join(options.install_folder, kUpdateLockFile));
  if (!lock) return lock.error().Wrap("another update is being applied");

  if (platform::PathExists(Join(options.install_folder, kPackageManagedFile))) {
    return Error("this install takes its updates from the package manager (apt), not from the updater");
  }
  const std::string pending = Join(options.install_folder, kPendingUpdateFile);
  auto command = ReadCommand(logger, pending);
  if (!command) return command.error();
  const Manifest& manifest = command->manifest;
  logger.Info("Applying update", {{"from", command->current_version}, {"to", manifest.version}});
  // One reading gives both the installed version and where code may come from.
  auto state = LoadUpdaterConfig(Join(options.install_folder, kUpdaterConfigFile), time.Now());
  if (!state) return state.error().Wrap("failed to read the updater's state");

  if (Status plain = CheckVersionIsPlain(manifest.version); !plain) return plain.error();
  // The service's check verified it too, but root trusts nothing it did not check itself.
  auto signed_by =
      VerifyRelease(manifest, ReleaseCheck{options.trust ? options.trust : &BuiltInReleaseTrust(), time.Now(),
                                           state->channel, state->current_version});
  if (!signed_by) return signed_by.error().Wrap("refused the release " + manifest.version);
  // Whoever wrote the command, a release whose service did not run here is not installed again.
  if (!state->failed_version.empty() && manifest.version == state->failed_version) {
    return Error("refused the release " + manifest.version +
                 ": it was rolled back here because its service did not run; a newer release is needed");
  }
  logger.Info("The release is signed by a trusted key", {{"version", manifest.version}, {"key", *signed_by}});
  auto downloads = DownloadBoth(manifest, *state, logger, collaborators, options);
  if (!downloads) return downloads.error();

  logger.Info("Stopping service...");
  if (Status stopped = StopService(collaborators, options); !stopped) {
    // A stop that timed out may still have taken effect: the service must not stay down.
    if (Status started = StartAndConfirm(collaborators, options); !started) {
      logger.Error("Could not start service after a failed stop", {{"error", started.error()}});
    }
    return stopped.error().Wrap("failed to stop service");
  }
  const std::vector<Installed> programs{InstalledProgram(options, "service", kServiceProgram),
                                        InstalledProgram(options, "app", kAppProgram)};
  logger.Info("Backing up current binaries...", {{"version", state->current_version}});
  auto backup = BackUp(state->current_version, programs, options);
  if (!backup) {
    if (Status started = StartAndConfirm(collaborators, options); !started) {
      logger.Error("Could not start service after a failed backup", {{"error", started.error()}});
    }
    return backup.error();
  }

  logger.Info("Replacing binaries...");
  if (Status replaced = InstallCopy(downloads->service, programs[0].program); !replaced) {
    Rollback(logger, *backup, programs, collaborators, options);
    return replaced.error().Wrap("failed to replace service");
  }
  collaborators.end_processes(platform::ProgramFileName(kAppProgram));
  if (Status replaced = InstallCopy(downloads->app, programs[1].program); !replaced) {
    Rollback(logger, *backup, programs, collaborators, options);
    return replaced.error().Wrap("failed to replace app");
  }

  logger.Info("Restarting service...");
  if (Status started = StartAndConfirm(collaborators, options); !started) {
    logger.Error("The new release's service did not run",
                 {{"version", manifest.version}, {"error", started.error()}});
    // Recorded first: the old service checks for updates as soon as it is back.
    if (Status recorded = RecordFailedVersion(manifest.version, options, time.Now()); !recorded) {
      logger.Error("Could not record the release that failed", {{"error", recorded.error()}});
    }
    Rollback(logger, *backup, programs, collaborators, options);
    return started.error().Wrap("failed to start service");
  }

  // Only a release that runs is recorded: after a rollback the state still names what is installed.
  logger.Info("Updating version state...");
  if (Status recorded = RecordVersion(manifest.version, *signed_by, options, time.Now()); !recorded) {
    logger.Error("Could not record the new version", {{"error", recorded.error()}});
  }
  (void)platform::RemoveFile(pending);
  return Ok();
}

}  // namespace brenvault::update
