/*
 * Counts vouchers by month on three sides, Tally, the connector's own index and the cloud, and
 * reports the months that disagree. Compare builds a company's report, Print shows it and decides
 * whether the company is whole, and Repair discards local state for one that is not. The cloud
 * supplies a plain list of GUIDs, so the index is what assigns them to months; without an index a
 * company cannot be compared. A failure in one company does not stop the others.
 */
#include "verify_command.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "api/client.h"
#include "api/endpoints.h"
#include "config/store.h"
#include "console.h"
#include "core/time_text.h"
#include "exit_codes.h"
#include "ipc/client.h"
#include "platform/data_paths.h"
#include "sync/date_windows.h"
#include "sync/probe_baseline_store.h"
#include "sync/voucher_day_index.h"
#include "tally/client.h"

namespace brenvault::cli {
namespace {

constexpr const char* kUsage = "usage: brenvault-cli verify [COMPANY] [--repair]";
constexpr const char* kFrom = "20000101";

// One month of one company, as each side counts it.
struct MonthCounts {
  int64_t tally = 0;         // every voucher Tally holds, cancelled ones and orders included
  int64_t kept = 0;          // the same, as the connector's index knows them
  int64_t kept_sent = 0;     // of those, the transactions the cloud should hold
  int64_t cloud = 0;         // the cloud's baseline, placed by the index
  bool cloud_known = false;  // the cloud's baseline could be read
};

struct CompanyReport {
  std::map<int32_t, MonthCounts> months;
  int64_t cloud_unplaced = 0;  // the cloud's GUIDs the index does not know
  std::string cloud_note;      // why the cloud's side is missing
};

// The index must match Tally, and the cloud must match the sendable part of the index. With Tally
// 120, kept 120, to send 100 and cloud 99 the month differs; had the cloud not been read, the same
// month would pass.
bool Differs(const MonthCounts& month) {
  return month.tally != month.kept || (month.cloud_known && month.cloud != month.kept_sent);
}

Result<CompanyReport> Compare(tally::Client& tally, api::Client* cloud, const std::string& name,
                              const std::string& company_id) {
  CompanyReport report;
  auto months = tally.GetVoucherFingerprints(name, kFrom, sync::LocalCompactDate(SystemClock()()),
                                             tally::FingerprintGrain::kMonth);
  if (!months) return months.error().Wrap("Tally's voucher counts for " + name);
  for (const auto& row : *months) {
    // Indexing creates a missing month at zero, so one known to a single side still shows up: kept
    // 5 against Tally 0 differs. MonthEndOf gives the key here and in the walk over the index
    // below, so both meet in one entry.
    if (const auto day = sync::DayOf(row.period)) report.months[sync::MonthEndOf(*day)].tally = row.count;
  }
  sync::VoucherDayStore store(GetDataDir(), QuietLogger());
  auto kept = store.Get(company_id);
  if (!kept)
    return Error("the connector keeps no voucher index for " + name + " yet: its next sync makes one");
  for (const auto& [month, sums] : sync::MonthsOf(kept->days)) report.months[month].kept = sums.count;
  // The transparent comparator lets contains() take the string_view directly, without building a
  // string for each voucher.
  std::set<std::string, std::less<>> cloud_guids;
  bool cloud_known = false;
  // An absent or failing cloud becomes a note, not an error, so Tally and the index are still
  // compared.
  if (cloud == nullptr) {
    report.cloud_note = "the connector is not paired";
  } else if (auto baseline = api::GetVoucherBaseline(*cloud, company_id)) {
    cloud_guids.insert(baseline->begin(), baseline->end());
    cloud_known = true;
  } else {
    report.cloud_note = baseline.error().Text();
  }
  std::set<std::string, std::less<>> placed;
  sync::UnnamedVouchers unnamed;
  Status read = kept->for_each(
      [&](std::string_view guid, const sync::KnownVoucher& facts) {
        if (!facts.transaction) return;
        MonthCounts& month = report.months[sync::MonthEndOf(facts.day)];
        ++month.kept_sent;
        if (cloud_guids.contains(guid)) {
          ++month.cloud;
          placed.emplace(guid);
        }
      },
      unnamed);
  if (!read) return read.error().Wrap("the connector's voucher index for " + name);
  // Done after the walk, which may have added months of its own; set earlier, those would miss the
  // flag.
  for (auto& [month, counts] : report.months) counts.cloud_known = cloud_known;
  // `placed` is a subset of cloud_guids, so this cannot go below zero: 500 GUIDs of which 497 were
  // placed leave 3. A cloud that was not read gives 0.
  report.cloud_unplaced = static_cast<int64_t>(cloud_guids.size() - placed.size());
  return report;
}

void Print(const std::string& name, const CompanyReport& report, bool& whole) {
  size_t differing = 0;
  for (const auto& [month, counts] : report.months) differing += Differs(counts) ? 1 : 0;
  const bool company_whole = differing == 0 && report.cloud_unplaced == 0;
  whole = whole && company_whole;
  std::printf("%s: %s\n", Printable(name).c_str(),
              company_whole ? "whole" : (std::to_string(differing) + " month(s) differ").c_str());
  if (!report.cloud_note.empty()) {
    std::printf("  the cloud's side was not compared: %s\n", Printable(report.cloud_note).c_str());
  }
  if (differing > 0)
    std::printf("  %-8s %10s %10s %10s %10s\n", "month", "Tally", "kept", "to send", "cloud");
  for (const auto& [month, counts] : report.months) {
    if (!Differs(counts)) continue;
    // The key is the month's last day, so the first seven characters name the month: 2024-03-31
    // prints as 2024-03.
    std::printf("  %-8s %10lld %10lld %10lld %10s\n", sync::IsoDay(month).substr(0, 7).c_str(),
                static_cast<long long>(counts.tally), static_cast<long long>(counts.kept),
                static_cast<long long>(counts.kept_sent),
                counts.cloud_known ? std::to_string(counts.cloud).c_str() : "-");
  }
  if (report.cloud_unplaced > 0) {
    std::printf("  the cloud holds %lld voucher(s) the connector does not know\n",
                static_cast<long long>(report.cloud_unplaced));
  }
}

// The heal: the company's next run reads every voucher whole, sends what the cloud lacks and reports
// what Tally no longer holds.
void Repair(const std::string& name, const std::string& company_id) {
  // Changes the connector's local records alone; the command itself sends nothing to the cloud.
  sync::VoucherDayStore(GetDataDir(), QuietLogger()).Forget(company_id);
  sync::ProbeBaselineStore(GetDataDir(), QuietLogger()).Forget(company_id);
  std::printf("%s: the next sync reads every voucher and mends the cloud's copy\n", Printable(name).c_str());
}

}  // namespace

int RunVerifyCommand(const std::vector<std::string>& args) {
  std::optional<std::string> only;
  bool repair = false;
  for (const std::string& arg : args) {
    if (arg == "--repair") {
      repair = true;
    } else if (!arg.starts_with("-") && !only) {
      only = arg;
    } else {
      return FailWith(kExitUsage, kUsage);
    }
  }
  Store store(QuietLogger());
  const std::shared_ptr<net::HttpClient> http = net::MakeHttpClient();
  tally::ClientSettings settings;
  const std::string host = store.GetTallyHost();
  const int64_t port = store.GetTallyPort();
  settings.address = [=] { return tally::TallyAddress{host, port}; };
  tally::Client tally(settings, QuietLogger(), http);
  std::optional<api::Client> cloud;
  if (store.IsPaired()) cloud.emplace(store, QuietLogger(), http);
  std::vector<std::string> names;
  if (only) {
    names.push_back(*only);
  } else {
    auto companies = tally.GetCompanies();
    if (!companies)
      return FailWith(kExitTallyUnreachable, companies.error().Wrap("Tally's company list").Text());
    for (const auto& company : *companies) {
      if (!company.is_aggregate) names.push_back(company.name);
    }
  }
  bool whole = true;
  bool failed = false;
  bool unreachable = false;
  for (const std::string& name : names) {
    const std::string company_id = store.GetCachedCompanyID(name);
    // A company without a cached ID is reported and passed over; it affects neither `whole` nor
    // `failed`.
    if (company_id.empty()) {
      std::printf("%s: not synced yet\n", Printable(name).c_str());
      continue;
    }
    auto report = Compare(tally, cloud ? &*cloud : nullptr, name, company_id);
    if (!report) {
      static_cast<void>(std::fprintf(stderr, "%s\n", Printable(report.error().Text()).c_str()));
      // Remembered apart from `failed`, because a timeout outranks other failures in the exit
      // code.
      if (report.error().Is(ErrorCode::kTimeout)) unreachable = true;
      failed = true;
      continue;
    }
    // Starts true for each company because Print can clear it but not set it. With the shared
    // `whole` passed here, one differing company would send the later ones to Repair as well.
    bool company_whole = true;
    Print(name, *report, company_whole);
    whole = whole && company_whole;
    if (!company_whole && repair) Repair(name, company_id);
  }
  // Unreachable comes first, then failed, then a difference. A repair does not turn the result
  // into success, since the mending is left to the next sync.
  if (unreachable) return kExitTallyUnreachable;
  if (failed) return kExitFailed;
  return whole ? kExitOk : kExitNotWhole;
}

}  // namespace brenvault::cli
