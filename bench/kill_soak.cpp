// Kill-anywhere soak: runs the real brenvault-service against both simulators and kills it with
// SIGKILL at random moments of the initial and the incremental syncs, restarting it each time. After
// every kill it checks that the state files parse and that nothing the connector recorded is ahead of
// what the cloud accepted; at the end, after one run that finishes, that the cloud holds exactly what
// Tally holds and that no export file is left behind.
//
// usage: kill_soak [--runs N=20] [--vouchers V=3000] [--span-ms MS=4000] [--incremental-span-ms MS=10000]
//                  [--seed S=1] [--keep]
// Half the runs are killed during the first (bulk) sync, half after changes to the books; each kill
// falls at a random moment within the span of the start (pick spans about as long as such runs).
// Exit code 0 when every check held; each failed check is printed.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

using brenvault::tools::BackgroundProcess;
using brenvault::tools::PortFromListeningLine;
using brenvault::tools::RunProcess;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace fs = std::filesystem;

// Counts the failed checks of the whole soak; main turns the count into the exit code. The program
// starts both simulators on free ports, pairs a connector that lives in a folder of its own, and
// then repeats a cycle: change the books, start the service, kill it, compare its state files with
// Tally and the cloud. The Soak class holds the ports, the folders and the alterations made so
// far, all of which last from run to run. The strict comparison in CheckConverged is valid only
// after a run that was allowed to finish.
int g_failures = 0;

// The count serves as the voucher's version number: "Rent (altered) (altered)" gives 2, and a
// narration never altered gives 0.
int Alterations(const std::string& narration) {
  int count = 0;
  for (size_t at = narration.find("(altered)"); at != std::string::npos;
       at = narration.find("(altered)", at + 1))
    ++count;
  return count;
}

// Only counts and prints, so the soak goes on and one execution can show several failures.
void Fail(const std::string& what) {
  ++g_failures;
  std::printf("  FAILED: %s\n", what.c_str());
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// No answer gives a null value and a body that is not JSON gives a discarded one; neither throws
// here. Looping over a null value does nothing, so a table that could not be fetched looks empty
// to the callers.
json Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  auto response = client.Get(path);
  return response ? json::parse(response->body, nullptr, false) : json();
}

json Post(int port, const std::string& path, const json& body) {
  httplib::Client client("127.0.0.1", port);
  auto response = client.Post(path, body.dump(), "application/json");
  return response ? json::parse(response->body, nullptr, false) : json();
}

// Tells which vouchers the cloud is expected to hold: cancelled ones, sales orders and those
// without a GUID do not count.
bool Live(const json& voucher) {
  return !voucher["cancelled"].get<bool>() && voucher["type"] != "Sales Order" && voucher["guid"] != "";
}

struct CloudCompany {
  std::set<std::string> vouchers;  // every voucher GUID the cloud holds
  // GUID -> narration of the cloud's latest version: the voucher sent alone when there is one, else
  // the bulk import's row. Each alteration in the soak adds " (altered)" to Tally's narration.
  std::map<std::string, std::string> narration;
  std::set<std::string> ledgers;
  std::map<std::string, std::string> ledger_phone;  // GUID -> phone in the cloud's ledger row

  // Compares the number of alterations, not the text. With two in Tally, a cloud narration with
  // one is old and fails, while two or more pass; a voucher with no narration entry fails too.
  bool HoldsVersionOf(const json& voucher) const {
    const auto found = narration.find(voucher["guid"].get<std::string>());
    return found != narration.end() && Alterations(found->second) >= Alterations(voucher["narration"]);
  }
};

// Drives one connector through many starts. Call CheckState after a run has ended, ChangeBooks
// between runs, and CheckConverged after a completed run that followed the last change.
class Soak {
 public:
  Soak(int tally_port, int cloud_port, fs::path data, fs::path temp)
      : tally_port_(tally_port), cloud_port_(cloud_port), data_(std::move(data)), temp_(std::move(temp)) {}

  // The service and the command-line tool get the same folders, so pairing and settings made by
  // the tool are found by the service, and each start meets the state the last kill left.
  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", data_.string()}, {"TMPDIR", temp_.string()}};
  }
  fs::path Folder() const { return data_ / "brenvault-connector"; }

  // Before the first start there is no log folder, and the result is empty.
  std::string ServiceLog() const {
    std::string all;
    if (!fs::exists(Folder() / "logs")) return all;
    for (const auto& entry : fs::directory_iterator(Folder() / "logs")) {
      if (entry.path().filename().string().starts_with("service-")) all += ReadAll(entry.path());
    }
    return all;
  }

  // Starts the service; kills it after `delay`, or lets the first run finish when `delay` is absent.
  // Returns whether the run finished before the kill.
  bool RunService(std::optional<milliseconds> delay) {
    // The search for the completion line begins at the length the logs had before this start, so
    // that a line from an earlier run is not taken for this one's.
    const size_t before = ServiceLog().size();
    BackgroundProcess service({BRENVAULT_SERVICE_BINARY}, Env());
    const auto started = steady_clock::now();
    // A run without a delay gets ten minutes; when they pass without the completion line, the
    // result is false and main records a failure.
    const auto limit = delay ? *delay : milliseconds(600000);
    bool finished = false;
    while (steady_clock::now() - started < limit) {
      if (ServiceLog().find("=== Multi-company sync completed ===", before) != std::string::npos) {
        finished = true;
        break;
      }
      // A run with a kill ahead is polled every 5 ms, so the kill falls close to its moment; a run
      // to completion needs no such precision.
      std::this_thread::sleep_for(milliseconds(delay ? 5 : 100));
    }
    // SIGKILL leaves the service no chance to save or clean up, which is what the soak tests; it
    // is also used when the sync finished before its delay. SIGINT lets a full run stop in the
    // ordinary way.
    service.Stop(delay ? SIGKILL : SIGINT);
    return finished;
  }

  // Merges the cloud's bulk tables with its single records into one snapshot. The tables must be
  // read first, because a single record then replaces the narration taken from a bulk row.
  CloudCompany Cloud(const std::string& id) {
    CloudCompany cloud;
    const std::string base = "/admin/companies/" + id;
    // One row per entry line; the voucher's narration is on each of them.
    for (const json& row : Get(cloud_port_, base + "/tables/vouchers")) {
      cloud.vouchers.insert(row.value("tally_id", ""));
      std::string& narration = cloud.narration[row.value("tally_id", "")];
      // Several rows can share a voucher, so the first narration that is not empty is kept.
      if (narration.empty()) narration = row.value("narration", "");
    }
    for (const json& record : Get(cloud_port_, base + "/records/vouchers")) {
      cloud.vouchers.insert(record.value("tallyGuid", ""));
      cloud.narration[record.value("tallyGuid", "")] = record.value("narration", "");
    }
    for (const json& row : Get(cloud_port_, base + "/tables/ledgers")) {
      cloud.ledgers.insert(row.value("tally_id", ""));
      cloud.ledger_phone[row.value("tally_id", "")] = row.value("phone", "");
    }
    return cloud;
  }

  // Cloud company ID -> Tally company, through the names the cloud keeps.
  std::map<std::string, json> Companies(const json& world) {
    std::map<std::string, json> joined;
    const json state = Get(cloud_port_, "/admin/state");
    for (const json& company : state.value("companies", json::array())) {
      for (const json& books : world["companies"]) {
        if (books["name"] == company["name"]) joined[company["id"]] = books;
      }
    }
    return joined;
  }

  json ParsedState(const std::string& name) {
    const fs::path path = Folder() / name;
    // A kill can come before the file was first written, so a missing file counts as empty state;
    // only one that exists and does not parse is a failure.
    if (!fs::exists(path)) return json::object();
    json parsed = json::parse(ReadAll(path), nullptr, false);
    if (parsed.is_discarded()) Fail(name + " does not parse");
    return parsed;
  }

  // Nothing recorded may be ahead of what the cloud accepted.
  void CheckState(const std::string& when) {
    std::printf("  check after %s\n", when.c_str());
    const json config = ParsedState("config.json");
    (void)ParsedState("checksums.json");
    const json voucher_ids = ParsedState("voucher_ids.json");
    const json ledger_ids = ParsedState("ledger_ids.json");
    const json world = Get(tally_port_, "/admin/world");
    for (const auto& [id, books] : Companies(world)) {
      const CloudCompany cloud = Cloud(id);
      const json state = config.value("companies", json::object()).value(id, json::object());
      // With no saved state the watermark is 0, so vouchers with a positive alter ID are not yet
      // demanded from the cloud.
      const int64_t watermark = state.value("lastVoucherAlterId", int64_t{0});
      for (const json& voucher : books["vouchers"]) {
        // With a watermark of 120, a live voucher with alter ID 118 or 120 must be in the cloud in
        // its present version; one with 121 may still be missing.
        if (!Live(voucher) || voucher["alter_id"].get<int64_t>() > watermark) continue;
        const std::string guid = voucher["guid"];
        if (!cloud.vouchers.contains(guid)) {
          Fail("voucher " + guid + " is below the watermark but not in the cloud");
        } else if (!cloud.HoldsVersionOf(voucher)) {
          Fail("voucher " + guid + " was altered below the watermark but the cloud holds the old version (" +
               voucher["narration"].dump() + " in Tally)");
        }
      }
      std::set<std::string> live;
      for (const json& voucher : books["vouchers"])
        if (Live(voucher)) live.insert(voucher["guid"].get<std::string>());
      const json known = voucher_ids.value("companies", json::object()).value(id, json::object());
      for (const json& guid : known.value("knownVoucherGuids", json::array())) {
        // A known GUID may since have been cancelled or deleted in Tally, so only those still live
        // are required in the cloud.
        if (live.contains(guid) && !cloud.vouchers.contains(guid))
          Fail("known voucher " + guid.dump() + " is not in the cloud");
      }
      const int64_t ledger_watermark = state.value("lastLedgerAlterId", int64_t{0});
      std::set<std::string> ledgers;
      for (const json& ledger : books["ledgers"]) {
        const std::string guid = ledger["guid"];
        ledgers.insert(guid);
        // Phones are compared only for ledgers the soak altered itself. The company name is part
        // of the key, so equal GUIDs in two companies stay apart.
        const bool altered = altered_ledgers_.contains(books["name"].get<std::string>() + "/" + guid);
        if (altered && ledger["alter_id"].get<int64_t>() <= ledger_watermark &&
            (!cloud.ledger_phone.contains(guid) || cloud.ledger_phone.at(guid) != ledger["phone"])) {
          Fail("ledger " + guid + " was altered below the watermark but the cloud holds the old version");
        }
      }
      const json known_ledgers = ledger_ids.value("companies", json::object()).value(id, json::object());
      for (const json& guid : known_ledgers.value("knownLedgerGuids", json::array())) {
        if (ledgers.contains(guid) && !cloud.ledgers.contains(guid))
          Fail("known ledger " + guid.dump() + " is not in the cloud");
      }
    }
  }

  // Alters, adds, cancels and deletes a few vouchers and alters a ledger in each company.
  void ChangeBooks(std::mt19937& random) {
    const json world = Get(tally_port_, "/admin/world");
    for (const json& books : world["companies"]) {
      std::vector<std::string> live;
      for (const json& voucher : books["vouchers"])
        if (Live(voucher)) live.push_back(voucher["guid"]);
      // Small books are left alone, which also keeps the picks below from drawing on an empty
      // list.
      if (live.size() < 10) continue;
      const std::string name = books["name"];
      auto pick = [&] { return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(random)]; };
      for (int i = 0; i < 3; ++i) {
        const json changed = Post(tally_port_, "/admin/change",
                                  json{{"op", "alter-voucher"}, {"company", name}, {"guid", pick()}});
        // Only a change that Tally confirmed with an alter ID is remembered; otherwise the final
        // check would wait for a version that does not exist.
        if (changed.contains("alterId"))
          altered_[name + "/" + changed["guid"].get<std::string>()] = changed["alterId"];
      }
      // The new voucher takes the date of the last one listed, a date these books already contain.
      Post(tally_port_, "/admin/change",
           json{{"op", "add-voucher"}, {"company", name}, {"date", books["vouchers"].back()["date"]}});
      Post(tally_port_, "/admin/change", json{{"op", "cancel-voucher"}, {"company", name}, {"guid", pick()}});
      Post(tally_port_, "/admin/change", json{{"op", "delete-voucher"}, {"company", name}, {"guid", pick()}});
      const json& ledger =
          books["ledgers"][std::uniform_int_distribution<size_t>(0, books["ledgers"].size() - 1)(random)];
      // The random number tells the new ledger row from the old one, as the narration does for
      // vouchers.
      const std::string phone = std::to_string(random());
      if (Post(tally_port_, "/admin/change",
               json{{"op", "alter-ledger"}, {"company", name}, {"guid", ledger["guid"]}, {"phone", phone}})
              .contains("alterId")) {
        altered_ledgers_.insert(name + "/" + ledger["guid"].get<std::string>());
      }
    }
  }

  // After a finished run: the cloud holds exactly Tally's live vouchers and ledgers, in their latest
  // versions, and no export folder is left.
  void CheckConverged() {
    std::printf("final check\n");
    const json world = Get(tally_port_, "/admin/world");
    const auto companies = Companies(world);
    // Without this the loop below would have nothing to compare and the check would pass on an
    // empty cloud.
    if (companies.empty()) Fail("the cloud holds no company");
    for (const auto& [id, books] : companies) {
      const CloudCompany cloud = Cloud(id);
      std::set<std::string> live;
      std::set<std::string> ledgers;
      for (const json& voucher : books["vouchers"])
        if (Live(voucher)) live.insert(voucher["guid"].get<std::string>());
      for (const json& ledger : books["ledgers"]) ledgers.insert(ledger["guid"].get<std::string>());
      // The GUIDs are compared, not the sizes, so the message can show two equal counts when
      // different vouchers are held.
      if (cloud.vouchers != live) {
        Fail("company " + books["name"].get<std::string>() + ": cloud holds " +
             std::to_string(cloud.vouchers.size()) + " vouchers, Tally " + std::to_string(live.size()));
      }
      if (cloud.ledgers != ledgers) Fail("company " + books["name"].get<std::string>() + ": ledgers differ");
      for (const json& voucher : books["vouchers"]) {
        const std::string guid = voucher["guid"];
        // Vouchers altered in any round are checked, except those cancelled since; deleted ones
        // are no longer in the books.
        if (!Live(voucher) || !altered_.contains(books["name"].get<std::string>() + "/" + guid)) continue;
        const bool latest = cloud.HoldsVersionOf(voucher);
        if (!latest) Fail("altered voucher " + guid + " did not reach the cloud in its latest version");
      }
    }
    // The folder is the service's TMPDIR and belongs to this soak alone, so a leftover found here
    // comes from one of its own runs, including those that were killed.
    for (const auto& entry : fs::directory_iterator(temp_)) {
      if (entry.path().filename().string().starts_with("brenvault-bulk-export-"))
        Fail("left behind: " + entry.path().string());
    }
  }

  int tally_port_;
  int cloud_port_;
  fs::path data_;
  fs::path temp_;
  // "company/GUID" -> the alterId Tally gave the voucher's latest alteration.
  std::map<std::string, int64_t> altered_;
  std::set<std::string> altered_ledgers_;  // "company/GUID"
};

// The first match wins, and a name with nothing after it gives the fallback, because the loop
// stops one short of the last argument.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered output shows each line at once, and nothing printed is lost if the soak itself
  // dies.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int runs = std::stoi(Flag(argc, argv, "--runs", "20"));
  const std::string vouchers = Flag(argc, argv, "--vouchers", "3000");
  // One generator draws both the kill delays and the changes, so a seed repeats the drawn
  // sequence; what the service has reached at a given delay still varies.
  std::mt19937 random(static_cast<unsigned>(std::stoul(Flag(argc, argv, "--seed", "1"))));
  // The process ID keeps soaks that run at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("brenvault-kill-soak-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  fs::create_directories(root / "tmp");

  // Port 0 lets the system choose a free port, and the simulator's first line tells which one it
  // got.
  BackgroundProcess tally({TALLY_SIM_BINARY, "--port", "0", "--companies", "2", "--vouchers", vouchers,
                           "--years", "2", "--quirks", "safe"});
  BackgroundProcess cloud({CLOUD_SIM_BINARY, "--port", "0", "--auto-claim"});
  const int tally_port = PortFromListeningLine(tally.ReadLine(std::chrono::minutes(2)));
  const int cloud_port = PortFromListeningLine(cloud.ReadLine());
  if (tally_port == 0 || cloud_port == 0) {
    std::printf("the simulators did not start\n");
    return 1;
  }
  Soak soak(tally_port, cloud_port, root / "data", root / "tmp");
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BRENVAULT_CLI_BINARY);
    return RunProcess(args, soak.Env()).exit_code;
  };
  // The address has to be set before pairing, which needs the cloud, and the chain stops at the
  // first command that fails. The address carries its own quotes because it is passed as a JSON
  // string, while the port is a bare number.
  if (cli({"config", "set", "apiBaseUrl",
           "\"http://127.0.0.1:" + std::to_string(cloud_port) + "/api/v1\""}) != 0 ||
      cli({"config", "set", "tallyPort", std::to_string(tally_port)}) != 0 || cli({"pair"}) != 0) {
    std::printf("could not pair the connector\n");
    return 1;
  }

  // 20 runs give 10 initial and 10 incremental kills; 5 give 2 and 3.
  const int initial_kills = runs / 2;
  int kills = 0;
  int finished_runs = 0;
  const milliseconds initial_span(std::stoll(Flag(argc, argv, "--span-ms", "4000")));
  const milliseconds incremental_span(std::stoll(Flag(argc, argv, "--incremental-span-ms", "10000")));
  for (int run = 0; run < runs; ++run) {
    const bool incremental = run >= initial_kills;
    // Reached once, at the first incremental run. The full sync gives the later runs a recorded
    // state to continue from.
    if (run == initial_kills) {
      std::printf("one run to completion, so the rest are incremental...\n");
      if (!soak.RunService(std::nullopt)) Fail("the first complete run did not finish");
      soak.CheckState("the first complete run");
    }
    if (incremental) soak.ChangeBooks(random);
    const milliseconds span = incremental ? incremental_span : initial_span;
    // Both ends are included, so a delay of 0 kills the service right after its start.
    const milliseconds delay(std::uniform_int_distribution<int64_t>(0, span.count())(random));
    std::printf("run %d/%d (%s): kill after %lld ms\n", run + 1, runs,
                incremental ? "incremental" : "initial", static_cast<long long>(delay.count()));
    // A run that finished early is checked like the others but counted apart, which shows whether
    // the span is too long for the kills to hit the sync.
    if (soak.RunService(delay)) {
      ++finished_runs;
    } else {
      ++kills;
    }
    soak.CheckState("run " + std::to_string(run + 1));
  }
  std::printf("last run, to completion...\n");
  // Fresh changes give the last run something to sync, on top of what the killed runs left undone.
  soak.ChangeBooks(random);
  if (!soak.RunService(std::nullopt)) Fail("the last run did not finish");
  soak.CheckState("the last run");
  soak.CheckConverged();
  std::printf("%d runs, %d killed, %d finished before their kill; %d failed checks\n", runs, kills,
              finished_runs, g_failures);
  bool keep = false;
  // This switch takes no value, so it is searched for here and not through Flag, which returns the
  // argument that follows.
  for (int i = 1; i < argc; ++i) keep = keep || std::string(argv[i]) == "--keep";
  if (keep) {
    std::printf("files kept in %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return g_failures == 0 ? 0 : 1;
}
