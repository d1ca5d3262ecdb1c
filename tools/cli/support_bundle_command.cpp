/*
 * Checks the arguments and the configuration, gathers the settings, the service's status and the
 * folders to collect from, builds the archive in memory and writes it in one atomic step. Nothing
 * is written to the target path until the whole archive exists.
 */
#include "support_bundle_command.h"

#include <cstdio>

#include "config/store.h"
#include "console.h"
#include "core/json_writer.h"
#include "exit_codes.h"
#include "ipc/client.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/support_bundle.h"

namespace brenvault::cli {
namespace {

// A service that does not answer still gives a JSON document, an object with a single `error`
// member, so a bundle can be made while the service is stopped.
std::string ServiceStatusText() {
  ipc::Client control(QuietLogger(), net::MakeHttpClient());
  auto status = control.GetStatus();
  JsonWriter json(JsonStyle{.indent = true});
  if (status) {
    WriteJson(json, *status);
  } else {
    json.BeginObject().Member("error", status.error().Text()).EndObject();
  }
  return json.text() + "\n";
}

}  // namespace

int RunSupportBundleCommand(const std::vector<std::string>& args) {
  // A word that starts with a dash is taken for a mistyped option, so `--help` does not become a
  // file name.
  if (args.size() > 1 || (args.size() == 1 && (args[0].empty() || args[0].starts_with("-")))) {
    return FailWith(kExitUsage, "usage: brenvault-cli support-bundle [FILE]");
  }
  if (const int unreadable = ConfigFileUnreadable(); unreadable != kExitOk) return unreadable;
  const SystemTime now = SystemClock()();
  const std::string path = args.empty() ? support::DefaultBundleName(now) : args[0];
  const std::string extension = std::string(".") + support::NativeArchiveExtension();
  // The archive's format does not depend on the name given, so a name with another ending is
  // refused rather than left to mislead.
  if (!path.ends_with(extension)) return FailWith(kExitUsage, "the bundle's name must end in " + extension);

  const Store store(ConsoleLogger());
  support::BundleSources sources;
  sources.data_dir = store.DataDir();
  sources.install_folder = platform::InstallFolder();
  sources.config = store.GetAll();
  sources.service_status = ServiceStatusText();
  sources.now = now;
  auto archive = support::BuildNativeArchive(support::CollectSupportFiles(sources));
  if (!archive) return FailWith(kExitFailed, archive.error().Wrap("cannot build the support bundle").Text());
  // It holds the logs: readable by whoever made it, no one else.
  if (Status written = platform::ReplaceFileAtomically(path, *archive, platform::FileAccess::kPrivate);
      !written) {
    return FailWith(kExitFailed, written.error().Wrap("cannot write " + path).Text());
  }
  std::printf("Wrote %s (%zu bytes). It holds no credentials; send it to support.\n", path.c_str(),
              archive->size());
  return kExitOk;
}

}  // namespace brenvault::cli
