#include "update/apply.h"

#include <thread>

#include "core/hash.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/manifest.h"
#include "update/update_origin.h"
#include "update/updater_config.h"

namespace brenvault::update {
namespace {

constexpr char kServiceProgram[] = "brenvault-service";
constexpr char kAppProgram[] = "brenvault-app";

struct Installed {
  std::string name;  // "service" or "app"
  std::string program;
  std::string backup;
};

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

Installed InstalledProgram(const ApplyOptions& options, const std::string& name, const char* base) {
  const std::string backups = Join(Join(options.install_folder, "versions"), "backup");
  return {name, Join(options.install_folder, platform::ProgramFileName(base)),
          Join(backups, platform::ProgramFileName(name) + ".bak")};
}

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

Status StartService(const ApplyCollaborators& collaborators) {
  auto service = collaborators.connect_service();
  if (!service) return service.error();
  return (*service)->Start();
}

void Rollback(const Logger& logger, const Installed& service, const Installed& app,
              const ApplyCollaborators& collaborators) {
  logger.Info("Rolling back...");
  for (const Installed* program : {&service, &app}) {
    if (!platform::PathExists(program->backup)) continue;
    if (Status restored = InstallCopy(program->backup, program->program); !restored) {
      logger.Error("Could not restore program", {{"program", program->program}, {"error", restored.error()}});
    }
  }
  if (Status started = StartService(collaborators); !started) {
    logger.Error("Could not start service after rollback", {{"error", started.error()}});
  }
}

// A program that exists but cannot be backed up would leave a later rollback with nothing to
// restore, so the update stops here, before anything is replaced.
Status BackUp(const Installed& service, const Installed& app, const ApplyOptions& options) {
  const std::string folder = Join(Join(options.install_folder, "versions"), "backup");
  if (Status made = platform::MakeDirectories(folder, platform::FileAccess::kShared); !made) {
    return made.error().Wrap("failed to create backup folder");
  }
  for (const Installed* program : {&service, &app}) {
    if (!platform::PathExists(program->program)) {
      // A backup left by an earlier update must not come back in a rollback of this one.
      (void)platform::RemoveFile(program->backup);
      continue;
    }
    if (Status copied = InstallCopy(program->program, program->backup); !copied) {
      return copied.error().Wrap("failed to back up " + program->name);
    }
  }
  return Ok();
}

struct Downloads {
  platform::PrivateTempFolder folder;
  std::string service;
  std::string app;
};

// The command was written by the service, but root checks again what it is about to fetch: only
// the origin of "updater.json" (or the built-in one) and HTTPS addresses are taken.
Status CheckAddresses(const Manifest& manifest, const ApplyOptions& options, SystemTime now) {
  auto state = LoadUpdaterConfig(Join(options.install_folder, kUpdaterConfigFile), now);
  if (!state) return state.error().Wrap("failed to read the update origin");
  const std::string configured =
      state->update_base_url.empty() ? options.default_update_base_url : state->update_base_url;
  const std::string base_url = UpdateBaseUrl(configured);
  if (Status origin = CheckUpdateBaseUrl(base_url); !origin) return origin.error();
  if (Status ok = CheckDownloadAddress(base_url, "service", manifest.components.service.url); !ok) return ok;
  return CheckDownloadAddress(base_url, "app", manifest.components.app.url);
}

Result<Downloads> DownloadBoth(const Manifest& manifest, const Logger& logger,
                               const ApplyCollaborators& collaborators, const ApplyOptions& options,
                               SystemTime now) {
  if (Status plain = CheckVersionIsPlain(manifest.version); !plain) return plain.error();
  if (Status addresses = CheckAddresses(manifest, options, now); !addresses) return addresses.error();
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

void RecordVersion(const std::string& version, const ApplyOptions& options, SystemTime now) {
  const std::string path = Join(options.install_folder, kUpdaterConfigFile);
  auto config = LoadUpdaterConfig(path, now);
  if (!config) return;
  config->current_version = version;
  config->last_check = now;
  (void)SaveUpdaterConfig(path, *config);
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
    auto stopped = (*service)->IsStopped();
    if (stopped && *stopped) return Ok();
    return sent.error().Wrap("could not send stop control");
  }
  const auto deadline = std::chrono::steady_clock::now() + options.stop_deadline;
  for (;;) {
    auto stopped = (*service)->IsStopped();
    if (stopped && *stopped) return Ok();
    if (std::chrono::steady_clock::now() > deadline) return Error("timeout waiting for service to stop");
    std::this_thread::sleep_for(options.stop_poll);
  }
}

Status ApplyUpdate(const Logger& logger, const ApplyCollaborators& collaborators,
                   const ApplyOptions& options) {
  const Clock clock = options.clock ? options.clock : SystemClock();
  // Two updaters at once would share the service, the backups and the program files.
  auto lock = platform::FileLock::TryAcquire(Join(options.install_folder, "updater.lock"));
  if (!lock) return lock.error().Wrap("another update is being applied");

  const std::string pending = Join(options.install_folder, kPendingUpdateFile);
  auto command = ReadCommand(logger, pending);
  if (!command) return command.error();
  const Manifest& manifest = command->manifest;
  logger.Info("Applying update", {{"from", command->current_version}, {"to", manifest.version}});

  auto downloads = DownloadBoth(manifest, logger, collaborators, options, clock());
  if (!downloads) return downloads.error();

  logger.Info("Stopping service...");
  if (Status stopped = StopService(collaborators, options); !stopped) {
    return stopped.error().Wrap("failed to stop service");
  }
  const Installed service = InstalledProgram(options, "service", kServiceProgram);
  const Installed app = InstalledProgram(options, "app", kAppProgram);
  logger.Info("Backing up current binaries...");
  if (Status backed_up = BackUp(service, app, options); !backed_up) {
    (void)StartService(collaborators);
    return backed_up.error();
  }

  logger.Info("Replacing binaries...");
  if (Status replaced = InstallCopy(downloads->service, service.program); !replaced) {
    Rollback(logger, service, app, collaborators);
    return replaced.error().Wrap("failed to replace service");
  }
  collaborators.end_processes(platform::ProgramFileName(kAppProgram));
  if (Status replaced = InstallCopy(downloads->app, app.program); !replaced) {
    Rollback(logger, service, app, collaborators);
    return replaced.error().Wrap("failed to replace app");
  }

  logger.Info("Updating version state...");
  RecordVersion(manifest.version, options, clock());

  logger.Info("Restarting service...");
  if (Status started = StartService(collaborators); !started) {
    Rollback(logger, service, app, collaborators);
    return started.error().Wrap("failed to start service");
  }
  (void)platform::RemoveFile(pending);
  return Ok();
}

}  // namespace brenvault::update
