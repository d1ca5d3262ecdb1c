// Measures whole sync runs of brenvault-service against the two simulators: the initial bulk sync of
// one large company, a run with no change, one with 100 changed vouchers and one with 100 deleted;
// for each, our time and memory beside Tally's side: requests, bytes answered, the largest answer.
//
// usage: sync_bench [VOUCHERS=1000000] [YEARS=10] [SPREAD=uniform|skewed] [EXPORT_MBPS=0] [MAX_ANSWER_MB=0]
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/pairing.h"
#include "child_process.h"
#include "config/store.h"
#include "core/time_text.h"

namespace {

using namespace brenvault;
using nlohmann::json;
using std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ServiceLog(const std::string& logs) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    if (entry.path().filename().string().starts_with("service-")) all += ReadAll(entry.path());
  }
  return all;
}

long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct TallyLoad {
  int64_t requests = 0;
  int64_t answer_bytes = 0;
  int64_t largest_answer = 0;
};

struct Run {
  TallyLoad tally;
  double seconds = 0;         // from starting the process to seeing the run's last line
  double logged_seconds = 0;  // from the service's first line to that last line
  long peak_rss_kb = 0;
  std::vector<json> lines;
};

double Seconds(const json& line) {
  return std::chrono::duration<double>(ParseRfc3339(line.value("time", ""))->time_since_epoch()).count();
}

Run RunService(const std::string& logs, int tally_port) {
  httplib::Client tally_admin("127.0.0.1", tally_port);
  tally_admin.Post("/admin/requests/clear", "{}", "application/json");
  const size_t before = std::filesystem::exists(logs) ? ServiceLog(logs).size() : 0;
  const auto started = steady_clock::now();
  tools::BackgroundProcess service({BRENVAULT_SERVICE_BINARY});
  Run run;
  std::string text;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.peak_rss_kb = std::max(run.peak_rss_kb, PeakRssKb(service.pid()));
    if (!std::filesystem::exists(logs)) continue;
    text = ServiceLog(logs).substr(before);
    if (text.find("=== Multi-company sync completed ===") != std::string::npos) break;
  }
  run.seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
  service.Stop(SIGINT);
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    json line = json::parse(text.substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) run.lines.push_back(std::move(line));
  }
  if (!run.lines.empty()) run.logged_seconds = Seconds(run.lines.back()) - Seconds(run.lines.front());
  if (auto response = tally_admin.Get("/admin/load")) {
    const json load = json::parse(response->body, nullptr, false);
    run.tally = {load.value("requests", int64_t{0}), load.value("answerBytes", int64_t{0}),
                 load.value("largestAnswer", int64_t{0})};
  }
  return run;
}

const json* Find(const Run& run, const std::string& msg) {
  for (const json& line : run.lines) {
    if (line.value("msg", "") == msg) return &line;
  }
  return nullptr;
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
  const std::string logs = data + "/brenvault-connector/logs";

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
  const Run initial = RunService(logs, tally_port);
  double fetch_ms = 0;
  for (const json& line : initial.lines) {
    if (line.value("msg", "") == "[BULK] Initial voucher window completed")
      fetch_ms += line.value("durationMs", 0.0);
  }
  const json* chunked = Find(initial, "[BULK] Initial voucher chunking completed");
  const json* uploaded = Find(initial, "[BULK] Uploaded vouchers CSV");
  const json* step6 = Find(initial, "[BULK] Step 6: Submitting initial bulk batch");
  const json* batch_done = Find(initial, "[BULK] Initial bulk batch completed");
  const double csv_and_upload = chunked && uploaded ? Seconds(*uploaded) - Seconds(*chunked) : 0;
  const double waiting = step6 && batch_done ? Seconds(*batch_done) - Seconds(*step6) : 0;

  std::printf("run with no change...\n");
  const Run unchanged = RunService(logs, tally_port);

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
  for (size_t i = 0; i < 100; ++i) {
    const std::string guid = books["vouchers"][i * (books["vouchers"].size() / 100)]["guid"];
    admin.Post("/admin/change",
               json{{"op", "alter-voucher"}, {"company", books["name"]}, {"guid", guid}}.dump(),
               "application/json");
  }
  std::printf("run with 100 changed vouchers...\n");
  const Run changed = RunService(logs, tally_port);
  for (size_t i = 0; i < 100; ++i) {
    const std::string guid = books["vouchers"][i * (books["vouchers"].size() / 100) + 1]["guid"];
    admin.Post("/admin/change",
               json{{"op", "delete-voucher"}, {"company", books["name"]}, {"guid", guid}}.dump(),
               "application/json");
  }
  std::printf("run with 100 deleted vouchers...\n");
  const Run deleted = RunService(logs, tally_port);

  std::printf("\n%-36s %8s %10s %12s %9s %14s %14s\n", "run", "seconds", "in its log", "service RSS",
              "requests", "Tally answered", "largest answer");
  const auto row = [](const char* name, const Run& run) {
    std::printf("%-36s %8.1f %10.1f %9.0f MB %9lld %11.2f MB %11.3f MB\n", name, run.seconds,
                run.logged_seconds, static_cast<double>(run.peak_rss_kb) / 1024.0,
                static_cast<long long>(run.tally.requests), static_cast<double>(run.tally.answer_bytes) / 1e6,
                static_cast<double>(run.tally.largest_answer) / 1e6);
  };
  row("initial bulk sync", initial);
  row("incremental, no change", unchanged);
  row("incremental, 100 changed vouchers", changed);
  row("incremental, 100 deleted vouchers", deleted);
  std::printf(
      "\ninitial sync shares: Tally voucher fetch + decode %.1f s, voucher CSV writing + upload %.1f s, "
      "waiting for the cloud import %.1f s, everything else %.1f s\n",
      fetch_ms / 1000.0, csv_and_upload, waiting,
      initial.seconds - fetch_ms / 1000.0 - csv_and_upload - waiting);
  std::printf("initial sync on the connector's side (all but waiting for the cloud's import): %.1f s\n",
              initial.seconds - waiting);
  return 0;
}
