// brenvault-demo: the connector's main job on its built-in default. Starts the Tally simulator with a
// generated set of companies and the cloud simulator, pairs a fresh connector, runs brenvault-service
// until its first sync has finished, and shows what reached the cloud.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "api/client.h"
#include "api/pairing.h"
#include "child_process.h"
#include "config/store.h"
#include "ipc/client.h"
#include "platform/signals.h"
#include "records/progress_text.h"

namespace {

using namespace brenvault;
using nlohmann::json;
using std::chrono::steady_clock;

// The values stay text because they go unchanged into the Tally simulator's argument list and the
// opening message; nothing here reads them as numbers.
struct Settings {
  std::string companies = "3";
  std::string vouchers = "20000";
  std::string years = "3";
};

// An unset and an empty PROGRAMDATA both fall back to "data" under the working directory. With
// PROGRAMDATA=/srv the result is /srv/demo. main overwrites the variable with this result, so a
// call after that would add /demo a second time.
std::string DataFolder() {
  const char* value = std::getenv("PROGRAMDATA");
  const std::string base =
      value != nullptr && *value != '\0' ? value : (std::filesystem::current_path() / "data").string();
  return base + "/demo";
}

// Asks the service how its first run goes and keeps one line on the terminal up to date.
class Progress {
 public:
  explicit Progress(const Logger& logger) : control_(logger, net::MakeHttpClient()) {}
  // True once the first sync run has finished.
  bool Poll() {
    auto status = control_.GetStatus();
    if (!status) return false;  // the service is not listening yet
    // Before its first run the service is not running either, so the status must also have moved
    // on from "never".
    const bool finished = !status->is_running && status->last_sync_status != "never";
    // Starting from the text already on screen leaves the line untouched when the service is
    // neither syncing nor finished.
    std::string shown = shown_;
    if (status->is_running) {
      shown = status->progress ? "syncing " + ProgressText(*status->progress) : "syncing";
    }
    if (finished) {
      shown = "";
      // Lines are appended, so another poll after a finished one would list the same companies
      // twice; main stops at the first true.
      for (const TallyAccess& access : status->tally_access) {
        if (access.scope == "failed")
          failures_ += "  " + access.company + ": " + access.reason + ". " + access.advice + "\n";
      }
      // An error that no company accounts for still needs a line here, because main derives its
      // exit code from whether this text is empty.
      if (status->last_sync_status == "error" && failures_.empty())
        failures_ = "  " + status->last_error.value_or("the sync failed") + "\n";
    }
    if (shown != shown_) {
      // The carriage return and erase sequence rewrite the same terminal line. It has no newline,
      // so without the flush it could stay in the output buffer.
      std::printf("\r\033[K  %s", shown.c_str());
      std::fflush(stdout);
      shown_ = shown;
    }
    return finished;
  }
  // Empty until Poll has returned true, and after that still empty if nothing failed.
  [[nodiscard]] const std::string& failures() const { return failures_; }

 private:
  ipc::Client control_;
  std::string shown_;
  std::string failures_;
};

// A missing key counts as 0. The type is tested first because json::value throws on anything but
// an object.
int64_t Number(const json& object, const char* key) {
  return object.is_object() ? object.value(key, int64_t{0}) : 0;
}

// Reads the totals over HTTP, so the cloud simulator must still be running when this is called.
void PrintSummary(int cloud_port, double seconds, const std::string& data) {
  httplib::Client cloud("127.0.0.1", cloud_port);
  auto response = cloud.Get("/admin/state");
  if (!response) {
    std::printf("Could not read the cloud simulator's state.\n");
    return;
  }
  const json state = json::parse(response->body, nullptr, false);
  std::printf("\n\nWhat reached the cloud:\n\n");
  std::printf("  %-24s %8s %8s %8s %14s %8s %6s\n", "Company", "Groups", "Ledgers", "Stock", "Voucher rows",
              "Bills", "P&L");
  for (const json& company : state.value("companies", json::array())) {
    const json tables = company.value("tableRows", json::object());
    const json records = company.value("records", json::object());
    // Groups are counted from "records", the other numbers from "tableRows". The casts match %lld
    // where int64_t is a plain long.
    std::printf(
        "  %-24s %8lld %8lld %8lld %14lld %8lld %6s\n", company.value("name", "").c_str(),
        static_cast<long long>(Number(records, "groups")), static_cast<long long>(Number(tables, "ledgers")),
        static_cast<long long>(Number(tables, "stock")), static_cast<long long>(Number(tables, "vouchers")),
        static_cast<long long>(Number(tables, "outstanding")),
        company.value("hasProfitAndLoss", false) ? "yes" : "no");
  }
  std::printf(
      "\nFirst sync took %.1f s (the simulated Tally exports at 4 MB/s, as a busy real one might).\n"
      "Logs: %s/brenvault-connector/logs\n",
      seconds, data.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  platform::BlockTerminationSignals();
  Settings settings;
  // Arguments are taken in pairs, and a last flag without a value is ignored: "--years 5
  // --vouchers" sets the years and keeps 20000 vouchers.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--companies") settings.companies = argv[i + 1];
    if (flag == "--vouchers") settings.vouchers = argv[i + 1];
    if (flag == "--years") settings.years = argv[i + 1];
  }
  const std::string data = DataFolder();
  // A status left by an earlier run could make the first poll look finished, so the connector's
  // folder is emptied while the rest of the demo folder stays.
  std::filesystem::remove_all(data + "/brenvault-connector");
  std::filesystem::create_directories(data);
  // Must precede both the Store and the service, since the pairing saved by this process has to be
  // found by that separate program.
  setenv("PROGRAMDATA", data.c_str(), 1);

  std::printf(
      "Starting the Tally simulator (%s companies, %s vouchers each over %s years) and the cloud "
      "simulator...\n",
      settings.companies.c_str(), settings.vouchers.c_str(), settings.years.c_str());
  // Port 0 lets the system pick a free port, which is then read from the program's first line.
  // PrintSummary quotes the 4 MB/s, so change both together.
  tools::BackgroundProcess tally({TALLY_SIM_BINARY, "--port", "0", "--companies", settings.companies,
                                  "--vouchers", settings.vouchers, "--years", settings.years, "--quirks",
                                  "safe", "--export-mbps", "4"});
  tools::BackgroundProcess cloud({CLOUD_SIM_BINARY, "--port", "0", "--auto-claim"});
  // A simulator that prints nothing in time yields an empty line, which becomes port 0 and is
  // caught below.
  const int tally_port = tools::PortFromListeningLine(tally.ReadLine(std::chrono::seconds(120)));
  const int cloud_port = tools::PortFromListeningLine(cloud.ReadLine());
  if (tally_port == 0 || cloud_port == 0) {
    std::fprintf(stderr, "A simulator did not start.\n");
    return 1;
  }

  // Only errors are logged, so that ordinary log lines do not break up the progress line.
  const Logger quiet(StderrSink(), std::make_shared<FixedLevel>(Level::kError));
  {
    // The block ends the life of the store, client and pairing objects before the service starts
    // on the same data.
    Store store(quiet);
    store.SetAll(json{{"apiBaseUrl", "http://127.0.0.1:" + std::to_string(cloud_port) + "/api/v1"},
                      {"tallyHost", "127.0.0.1"},
                      {"tallyPort", tally_port}});
    api::Client client(store, quiet, net::MakeHttpClient());
    api::PairingService pairing(client, store, quiet);
    auto started = pairing.InitConnector();
    if (!started) {
      std::fprintf(stderr, "Pairing failed: %s\n", started.error().Text().c_str());
      return 1;
    }
    std::printf("Pairing code %s was claimed in the (simulated) phone app.\n", started->pairing_code.c_str());
    // One poll is enough because the cloud simulator was started with --auto-claim; any other
    // status ends the demo.
    auto claimed = pairing.PollForClaimOnce(started->poll_token);
    if (!claimed || claimed->status != "CLAIMED") {
      std::fprintf(stderr, "Pairing failed: %s\n",
                   claimed ? claimed->status.c_str() : claimed.error().Text().c_str());
      return 1;
    }
    std::printf("Connector %s paired. Starting brenvault-service; its first sync begins at once.\n\n",
                claimed->connector_id.c_str());
  }

  // Taken before the launch, so the reported time includes the service's start-up and the polling
  // interval.
  const auto started = steady_clock::now();
  tools::BackgroundProcess service({BRENVAULT_SERVICE_BINARY});
  Progress progress(quiet);
  bool interrupted = false;
  while (!progress.Poll()) {
    // Waiting for a signal doubles as the half-second pause between polls.
    if (platform::WaitForTerminationSignal(std::chrono::milliseconds(500))) {
      interrupted = true;
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
  // Stopping the service first keeps the figures still while the summary is read. The simulators
  // run on until their objects are destroyed at return.
  service.Stop(SIGINT);
  if (interrupted) {
    std::printf("\nInterrupted; everything started was stopped.\n");
    // 128 + 2, the shell's convention for a program ended by SIGINT.
    return 130;
  }
  PrintSummary(cloud_port, seconds, data);
  if (!progress.failures().empty()) std::printf("\nCompanies that failed:\n%s", progress.failures().c_str());
  return progress.failures().empty() ? 0 : 1;
}
