// tally-sim: a simulated Tally on a loopback port, for tests, benchmarks and the demo.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/signals.h"
#include "sim_server.h"

namespace {

// The "listening on HOST:PORT" wording is relied on by PortFromListeningLine, so the text printed
// in main must keep that form.
constexpr char kUsage[] =
    "usage: tally-sim [--host 127.0.0.1] [--port 0] [--seed N] [--companies N] [--ledgers N]\n"
    "                 [--vouchers N] [--years N] [--end-date YYYYMMDD] [--stock-items N] [--bills N]\n"
    "                 [--quirks safe|all|name,name,...] [--spread uniform|skewed] [--data FILE]\n"
    "                 [--dump FILE] [--legacy-tally yes|no] [--export-mbps N] [--max-answer-mb N]\n"
    "--legacy-tally answers as an older Tally (no change probe, no collection filters); --export-mbps\n"
    "makes answers take time in proportion to their size; --max-answer-mb cuts longer answers off.\n"
    "Prints \"tally-sim listening on HOST:PORT\" once it serves; Ctrl+C or SIGTERM stops it.\n";

// "safe" and "all" have their special meaning only as the whole text. In a list they are ordinary
// names: "safe,unbalanced" gives those two strings and does not expand the safe set. Names are not
// checked here, and empty parts are dropped, so "a,,b" gives a and b.
std::set<std::string> ParseQuirks(const std::string& text) {
  using brenvault::tallysim::SafeQuirks;
  if (text == "safe") return SafeQuirks();
  std::set<std::string> quirks;
  if (text == "all") {
    quirks = SafeQuirks();
    quirks.insert({"voucher-without-guid", "unbalanced", "missing-alterids"});
    return quirks;
  }
  std::stringstream list(text);
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) quirks.insert(name);
  }
  return quirks;
}

}  // namespace

int main(int argc, char** argv) {
  // New threads inherit the signal mask of the thread that creates them, so this comes before the
  // server is made.
  brenvault::platform::BlockTerminationSignals();
  brenvault::tallysim::GeneratorOptions options;
  brenvault::tallysim::Faults faults;
  std::string host = "127.0.0.1", data_file, dump_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Help is the one option without a value, so it is tested before the check that a value
    // follows.
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string value = argv[++i];
    // Numbers that do not parse and unknown flags end in the same handler. A wrong word for
    // --spread or --legacy-tally fails its condition and falls through to the final throw.
    // Megabytes are decimal: --max-answer-mb 1.5 gives 1500000 bytes.
    try {
      if (flag == "--host")
        host = value;
      else if (flag == "--port")
        port = std::stoi(value);
      else if (flag == "--seed")
        options.seed = std::stoull(value);
      else if (flag == "--companies")
        options.companies = std::stoi(value);
      else if (flag == "--ledgers")
        options.ledgers = std::stoi(value);
      else if (flag == "--vouchers")
        options.vouchers = std::stoll(value);
      else if (flag == "--years")
        options.years = std::stoi(value);
      else if (flag == "--end-date")
        options.end_date = value;
      else if (flag == "--stock-items")
        options.stock_items = std::stoi(value);
      else if (flag == "--bills")
        options.bills = std::stoi(value);
      else if (flag == "--quirks")
        options.quirks = ParseQuirks(value);
      else if (flag == "--spread" && (value == "uniform" || value == "skewed"))
        options.spread = value;
      else if (flag == "--legacy-tally" && (value == "yes" || value == "no"))
        faults.legacy = value == "yes";
      else if (flag == "--export-mbps")
        faults.export_mb_per_s = std::stod(value);
      else if (flag == "--max-answer-mb")
        faults.max_answer_bytes = static_cast<int64_t>(std::stod(value) * 1e6);
      else if (flag == "--data")
        data_file = value;
      else if (flag == "--dump")
        dump_file = value;
      else
        throw std::invalid_argument(flag);
    } catch (const std::exception&) {
      std::fprintf(stderr, "tally-sim: bad option %s %s\n%s", flag.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }

  brenvault::tallysim::SimWorld world;
  // A data file replaces generation entirely, so the generator options have no effect with it.
  if (!data_file.empty()) {
    std::ifstream in(data_file);
    // A file that is missing or not JSON gives a discarded value instead of an exception; the
    // error reported below is the one WorldFromJson returns.
    const auto document = nlohmann::json::parse(in, nullptr, false);
    auto loaded = brenvault::tallysim::WorldFromJson(document);
    if (!loaded) {
      std::fprintf(stderr, "tally-sim: %s: %s\n", data_file.c_str(), loaded.error().Text().c_str());
      return 1;
    }
    world = std::move(*loaded);
  } else {
    world = brenvault::tallysim::GenerateWorld(options);
  }
  if (!dump_file.empty()) {
    // The dump must come before the world is moved into the server. Invalid UTF-8 is written as
    // replacement characters, where the default handler would throw.
    std::ofstream(dump_file) << brenvault::tallysim::WorldToJson(world).dump(
        1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  brenvault::tallysim::TallySimServer server(std::move(world), faults);
  auto bound = server.Start(host, port);
  if (!bound) {
    std::fprintf(stderr, "tally-sim: %s\n", bound.error().Text().c_str());
    return 1;
  }
  // Prints the port actually bound, which differs from the requested one when that was 0.
  std::printf("tally-sim listening on %s:%d\n", host.c_str(), *bound);
  // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting in
  // ReadLine would see nothing.
  std::fflush(stdout);
  brenvault::platform::WaitForTerminationSignal();
  server.Stop();
  return 0;
}
