// Measures whole sync runs of brenvault-service against the two simulators: the initial bulk sync of
// one large company, a run with no change, one with 100 changed vouchers, one with 100 deleted (Tally
// moving its counter), one with 100 more deleted (its counter still), a quiet one after them and the
// daily whole read with nothing changed;
// for each, our time and memory beside Tally's side: requests, bytes answered, the largest answer.
//
// usage: sync_bench [VOUCHERS=1000000] [YEARS=10] [SPREAD=uniform|skewed] [EXPORT_MBPS=0] [MAX_ANSWER_MB=0]
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/pairing.h"
#include "child_process.h"
#include "config/store.h"
#include "ipc/client.h"
#include "logging/level.h"

namespace {

using namespace brenvault;
using nlohmann::json;
using std::chrono::steady_clock;

// Takes the peak from the kernel's own high-water mark (VmHWM), so a spike between two polls still
// shows. For "VmHWM:   20480 kB", substr(6) drops the label and stol skips the blanks and stops at
// the unit, giving 20480. Returns 0 if the status file can't be opened or lacks the line, as when
// the process has gone.
long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Stays all zero when the simulator gives no answer to the load request, so zeros in the table can
// also mean that nothing was read.
struct TallyLoad {
  int64_t requests = 0;
  int64_t answer_bytes = 0;
  int64_t largest_answer = 0;
};

struct Run {
  TallyLoad tally;
  double seconds = 0;  // from starting the process to its status saying the run ended
  RunTimes times;      // the run's own account, from its status
  long peak_rss_kb = 0;
};

// The service's status over the control channel, once its first run (of this process) has ended.
std::optional<SyncStatus> FinishedRun(ipc::Client& control) {
  auto status = control.GetStatus();
  // An empty optional means "ask again". It covers a service that does not answer yet, a run still
  // going, and an idle service with no Tally access recorded, which would otherwise pass for a
  // finished run.
  if (!status || status->is_running || status->tally_access.empty()) return std::nullopt;
  return *status;
}

// The service's command line: under BENCH_SERVICE_WRAPPER when set (a profiler, "heaptrack" say;
// its own memory then counts in the RSS column), else the service alone.
std::vector<std::string> ServiceCommand() {
  std::vector<std::string> command;
  if (const char* wrapper = std::getenv("BENCH_SERVICE_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) command.push_back(word);
  }
  command.emplace_back(BRENVAULT_SERVICE_BINARY);
  return command;
}

Run RunService(int tally_port) {
  httplib::Client tally_admin("127.0.0.1", tally_port);
  tally_admin.Post("/admin/requests/clear", "{}", "application/json");
  const Logger quiet(StderrSink(), std::make_shared<FixedLevel>(Level::kError));
  ipc::Client control(quiet, net::MakeHttpClient());
  const auto started = steady_clock::now();
  tools::BackgroundProcess service(ServiceCommand());
  Run run;
  std::optional<SyncStatus> finished;
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.peak_rss_kb = std::max(run.peak_rss_kb, PeakRssKb(service.pid()));
    finished = FinishedRun(control);
  }
  run.seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
  run.times = finished->tally_access.front().times;
  service.Stop(SIGINT);
  if (auto response = tally_admin.Get("/admin/load")) {
    const json load = json::parse(response->body, nullptr, false);
    run.tally = {load.value("requests", int64_t{0}), load.value("answerBytes", int64_t{0}),
                 load.value("largestAnswer", int64_t{0})};
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string vouchers = argc > 1 ? argv[1] : "1000000";
  const std::string years = argc > 2 ? argv[2] : "10";
  const std::string spread = argc > 3 ? argv[3] : "uniform";
  const std::string export_mbps = argc > 4 ? argv[4] : "0";
  // A Tally that cannot build a larger answer (it closes the connection part-way); 0: no limit.
  const std::string max_answer_mb = argc > 5 ? argv[5] : "0";
  const std::string data = std::filesystem::temp_directory_path() / "brenvault-sync-bench";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  setenv("PROGRAMDATA", data.c_str(), 1);

  std::printf(
      "starting the simulators (1 company, %s vouchers over %s years, %s, Tally exporting at %s MB/s)...\n",
      vouchers.c_str(), years.c_str(), spread.c_str(),
      export_mbps == "0" ? "full speed" : export_mbps.c_str());
  tools::BackgroundProcess tally({TALLY_SIM_BINARY, "--port", "0", "--companies", "1", "--vouchers", vouchers,
                                  "--years", years, "--spread", spread, "--export-mbps", export_mbps,
                                  "--max-answer-mb", max_answer_mb});
  tools::BackgroundProcess cloud({CLOUD_SIM_BINARY, "--port", "0", "--auto-claim"});
  const int tally_port = tools::PortFromListeningLine(tally.ReadLine(std::chrono::minutes(5)));
  const int cloud_port = tools::PortFromListeningLine(cloud.ReadLine());
  if (tally_port == 0 || cloud_port == 0) return 1;
  {
    const Logger quiet(StderrSink(), std::make_shared<FixedLevel>(Level::kError));
    Store store(quiet);
    store.SetAll(json{{"apiBaseUrl", "http://127.0.0.1:" + std::to_string(cloud_port) + "/api/v1"},
                      {"tallyPort", tally_port}});
    api::Client client(store, quiet, net::MakeHttpClient());
    api::PairingService pairing(client, store, quiet);
    auto started = pairing.InitConnector();
    if (!started || pairing.PollForClaimOnce(started->poll_token).value_or({}).status != "CLAIMED") return 1;
  }

  std::printf("initial bulk sync...\n");
  const Run initial = RunService(tally_port);
  const double fetch = static_cast<double>(initial.times.tally_vouchers_ms) / 1000.0;
  const double csv_and_upload = static_cast<double>(initial.times.voucher_file_ms) / 1000.0;
  const double waiting = static_cast<double>(initial.times.cloud_import_ms) / 1000.0;

  std::printf("run with no change...\n");
  const Run unchanged = RunService(tally_port);

  const json world = [&] {
    httplib::Client client("127.0.0.1", tally_port);
    client.set_read_timeout(600, 0);  // the whole world of a large company is hundreds of megabytes
    auto response = client.Get("/admin/world");
    return response ? json::parse(response->body, nullptr, false) : json();
  }();
  if (!world.is_object() || world["companies"].empty()) {
    std::fprintf(stderr, "could not read the simulated books\n");
    return 1;
  }
  const json& books = world["companies"][0];
  httplib::Client admin("127.0.0.1", tally_port);
  // `op` on 100 vouchers spread over the history, the `offset`-th after each hundredth.
  const auto change_hundred = [&](const char* op, size_t offset) {
    for (size_t i = 0; i < 100; ++i) {
      const std::string guid = books["vouchers"][i * (books["vouchers"].size() / 100) + offset]["guid"];
      admin.Post("/admin/change", json{{"op", op}, {"company", books["name"]}, {"guid", guid}}.dump(),
                 "application/json");
    }
  };
  change_hundred("alter-voucher", 0);
  std::printf("run with 100 changed vouchers...\n");
  const Run changed = RunService(tally_port);
  change_hundred("delete-voucher", 1);
  std::printf("run with 100 deleted vouchers...\n");
  const Run deleted = RunService(tally_port);
  admin.Post("/admin/change",
             json{{"op", "deletions-move-probe"}, {"company", books["name"]}, {"value", false}}.dump(),
             "application/json");
  change_hundred("delete-voucher", 2);
  std::printf("run with 100 deleted vouchers, Tally's counter still...\n");
  const Run deleted_quietly = RunService(tally_port);
  std::printf("run with no change after them...\n");
  const Run quiet_again = RunService(tally_port);
  // The daily whole read, due once the last one is a day old: with nothing changed it reads the
  // masters, stock, bills and P&L, and the vouchers only through their fingerprints.
  {
    const std::string probe_path = data + "/brenvault-connector/tally_probe.json";
    json probe = json::parse(std::ifstream(probe_path), nullptr, false);
    for (auto& record : probe) {
      if (record.is_object()) record["lastFullScanAt"] = "2000-01-01T00:00:00Z";
    }
    std::ofstream(probe_path, std::ios::trunc) << probe.dump();
  }
  std::printf("the daily whole read, nothing changed...\n");
  const Run daily = RunService(tally_port);

  std::printf("\n%-36s %8s %10s %12s %9s %14s %14s\n", "run", "seconds", "in its run", "service RSS",
              "requests", "Tally answered", "largest answer");
  const auto row = [](const char* name, const Run& run) {
    std::printf("%-36s %8.1f %10.1f %9.0f MB %9lld %11.2f MB %11.3f MB\n", name, run.seconds,
                static_cast<double>(run.times.total_ms) / 1000.0,
                static_cast<double>(run.peak_rss_kb) / 1024.0, static_cast<long long>(run.tally.requests),
                static_cast<double>(run.tally.answer_bytes) / 1e6,
                static_cast<double>(run.tally.largest_answer) / 1e6);
  };
  row("initial bulk sync", initial);
  row("incremental, no change", unchanged);
  row("incremental, 100 changed vouchers", changed);
  row("incremental, 100 deleted vouchers", deleted);
  row("  the same, Tally's counter still", deleted_quietly);
  row("incremental, no change after them", quiet_again);
  row("the daily whole read, nothing changed", daily);
  std::printf(
      "\ninitial sync shares: Tally voucher fetch + decode %.1f s, voucher CSV writing + upload %.1f s, "
      "waiting for the cloud import %.1f s, everything else %.1f s\n",
      fetch, csv_and_upload, waiting, initial.seconds - fetch - csv_and_upload - waiting);
  std::printf("initial sync on the connector's side (all but waiting for the cloud's import): %.1f s\n",
              initial.seconds - waiting);
  return 0;
}
