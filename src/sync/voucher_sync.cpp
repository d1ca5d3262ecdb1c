// Voucher sync: changed vouchers by alteration ID, fetched one voucher date at a time and sent in one
// request; deleted vouchers reported; the date-window path when the scan cannot be used.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <variant>

#include "api/endpoints.h"
#include "sync/alter_id_step.h"
#include "sync/category_sync.h"
#include "sync/delete_sweep.h"
#include "sync/fingerprint_check.h"
#include "sync/snapshot_step.h"
#include "tally/decoders.h"

namespace brenvault::sync {
namespace {

// Lower bound of both full scans and of the filtered fetch, so a voucher altered today but dated
// years ago still falls inside the range.
constexpr const char* kScanStart = kEarliestVoucherDate;

RawJson JsonList(const std::vector<std::string>& values) { return RawJson{nlohmann::json(values).dump()}; }

// Rows that fail this test never enter the GUID set of a full scan, so a voucher cancelled since
// the last run looks to the delete sweep just like one that is gone.
bool IsTransaction(const tally::VoucherScanEntry& row) {
  return !row.is_cancelled && !tally::IsNonAccountingVoucherType(row.voucher_type);
}

// What the run keeps of the scan, taken as its rows stream past: a million rows must not be held as
// records, only their GUIDs (compactly) and the few rows above the watermark.
struct ScanFacts {
  std::string to;
  int64_t watermark = 0;
  size_t scan_count = 0;
  size_t transaction_count = 0;
  int64_t max_alter_id = 0;  // of the transactions
  std::vector<tally::VoucherAlterIDProbe> changed;
  GUIDSet::Builder guids;
  // Every scanned voucher's day, kept after a whole scan so later runs compare fingerprints with it.
  IndexWriter index;
  // Where a scan read again starts its index afresh.
  std::function<IndexWriter()> new_index = [] { return IndexWriter(); };
  bool index_whole = true;  // false once a row's date did not read
  // What the cloud holds, when the scan is whole: a transaction it lacks is sent whatever its ID.
  std::shared_ptr<const GUIDSet> known;

  [[nodiscard]] bool CloudLacks(std::string_view guid) const {
    return known != nullptr && !guid.empty() && !known->Contains(guid);
  }

  void Add(const tally::VoucherScanEntry& row) {
    if (const auto day_facts = FactsOf(row, IsTransaction(row))) {
      index.Add(row.tally_guid, *day_facts);
    } else {
      index_whole = false;
    }
    if (row.tally_guid.empty()) return;
    ++scan_count;
    if (!IsTransaction(row)) return;
    ++transaction_count;
    max_alter_id = std::max(max_alter_id, row.alter_id);
    guids.Add(row.tally_guid);
    if (row.alter_id <= watermark && !CloudLacks(row.tally_guid)) return;
    changed.push_back(tally::VoucherAlterIDProbe{std::string(row.tally_guid), row.alter_id, "",
                                                 std::string(row.date), "", std::string(row.voucher_type),
                                                 row.is_cancelled});
  }
};

struct ChangedVouchers {
  std::map<std::string, tally::Voucher> by_guid;
  // Counts requests: voucher dates when fetched by date, ID ranges when fetched by alteration ID.
  // OnFetched picks the log key to match.
  size_t dates = 0;
  // Everything Tally returned, including vouchers that were not wanted, so it can exceed the size
  // of by_guid.
  size_t fetched = 0;
};

// The full records of the changed rows, fetched one voucher date at a time.
Result<ChangedVouchers> FetchChangedVouchers(const SyncContext& context, const std::string& company_name,
                                             const std::vector<tally::VoucherAlterIDProbe>& changed) {
  std::set<std::string> wanted;
  std::set<std::string> dates;
  for (const auto& row : changed) {
    // Without a GUID no returned voucher could be matched to the row, so its date is not asked for
    // on its account.
    if (row.tally_guid.empty()) continue;
    // The date is the only key of this fetch, so a row without one fails the whole fetch before
    // any request is made.
    if (row.date.empty()) return Error("changed voucher " + row.tally_guid + " is missing voucher date");
    wanted.insert(row.tally_guid);
    dates.insert(row.date);
  }
  ChangedVouchers result;
  result.dates = dates.size();
  for (const std::string& date : dates) {
    // A day's answer holds unchanged vouchers as well. Three changed rows on two dates make two
    // requests; if those days hold 40 vouchers, fetched is 40 and by_guid ends with at most 3.
    auto vouchers = context.parts.tally.GetVouchers(company_name, date, date);
    if (!vouchers) return vouchers.error().Wrap("failed to fetch changed vouchers for " + date);
    result.fetched += vouchers->size();
    for (tally::Voucher& voucher : *vouchers) {
      // The key is still intact when it is read, since std::move is only a cast and the move
      // itself happens in the assignment. A GUID returned twice keeps the later record.
      if (wanted.contains(voucher.tally_guid)) result.by_guid[voucher.tally_guid] = std::move(voucher);
    }
  }
  return result;
}

// Stands in for the local set of known GUIDs with the server's own list. A failed request returns
// an error, not an empty baseline, because against an empty one no voucher could be seen as
// deleted.
Result<RecoveredBaseline> RecoverServerBaseline(const SyncContext& context, const std::string& company_id,
                                                const std::string& company_name, size_t tally_count) {
  auto server = api::GetVoucherBaseline(context.parts.api, company_id);
  if (!server) {
    context.logger.Error("[VOUCHER_DELETE] Failed to recover missing local baseline from server",
                         {{"company", company_name}, {"tallyCount", tally_count}, {"error", server.error()}});
    return server.error().Wrap("failed to recover voucher delete baseline");
  }
  context.logger.Warn(
      "[VOUCHER_DELETE] Local baseline missing; recovered server voucher baseline",
      {{"company", company_name}, {"serverCount", server->size()}, {"tallyCount", tally_count}});
  const size_t listed = server->size();
  return RecoveredBaseline{GUIDSet::Of(*server), "server", listed};
}

// The second witness of a mass deletion in a whole scan: the company is listed by its probe, and
// Tally's own count of the vouchers in the scanned range (the day-count aggregate, or else a second
// scan) matches what the scan held.
Result<bool> ConfirmVoucherCount(const SyncContext& context, const std::string& company_name,
                                 const ScanFacts& facts) {
  tally::Client& tally = context.parts.tally;
  // Asked even when this Tally's probe is remembered as refused: an older Tally still lists the
  // company it has open (only its counters are missing), and a closed company is not listed. A probe
  // that hangs costs one time-out, and only before a mass deletion.
  if (auto probe = tally.GetCompanyChangeProbe(company_name); !probe && !TallyCannotServe(probe.error())) {
    return probe.error();
  }
  if (!context.Refused(kDayCountRequest)) {
    auto counts = tally.GetVoucherDayCounts(company_name, kScanStart, facts.to);
    if (counts) {
      int64_t total = 0;
      for (const auto& day : *counts) total += day.count;
      return total == static_cast<int64_t>(facts.scan_count);
    }
    context.NoteRefusal(kDayCountRequest, counts.error());
  }
  size_t rows = 0;
  auto again = tally.StreamVoucherAlterIDScan(company_name, kScanStart, facts.to,
                                              [&rows](const tally::VoucherScanEntry& row) {
                                                if (!row.tally_guid.empty()) ++rows;
                                              });
  if (!again) return again.error();
  return rows == facts.scan_count;
}

// The cloud's own baseline, taken before a whole scan when there is no local known set: the scan
// compares with it and the sweep starts from it, one set for both.
struct ServerBaseline {
  std::shared_ptr<const GUIDSet> guids;
  size_t listed = 0;  // how many GUIDs the cloud listed, repeats included
};

// `server` is the cloud's baseline when the run took it before the scan.
Result<int64_t> RunVoucherDeleteSweep(const SyncContext& context, const std::string& company_id,
                                      const std::string& company_name, const GUIDSet& current,
                                      std::function<Result<bool>()> witness,
                                      std::optional<ServerBaseline> server = std::nullopt) {
  DeleteSweep sweep{DeletedKind::kVouchers, &context.parts.state.voucher_ids,
                    [&]() -> Result<RecoveredBaseline> {
                      if (server) return RecoveredBaseline{*server->guids, "server", server->listed};
                      return RecoverServerBaseline(context, company_id, company_name, current.size());
                    },
                    std::move(witness)};
  return RunDeleteSweep(context.parts.api, context.logger, company_id, company_name, current, sweep);
}

// One run's changed vouchers, read from the scan. Their full records are fetched one voucher date at
// a time, unless the run already fetched them by alteration ID.
class VoucherChanges final : public AlterIDCategory<tally::VoucherAlterIDProbe, tally::Voucher> {
 public:
  // `sweep` reports the deletions once the changes are sent.
  VoucherChanges(const SyncContext& context, std::string company_id, std::string company_name,
                 const ScanFacts& facts, std::function<Result<int64_t>()> sweep,
                 std::optional<ChangedVouchers> fetched_by_alter_id = std::nullopt)
      : AlterIDCategory("voucher", facts.watermark, /*send_empty=*/true),
        context_(context),
        company_id_(std::move(company_id)),
        company_name_(std::move(company_name)),
        facts_(facts),
        sweep_(std::move(sweep)),
        by_alter_id_(fetched_by_alter_id.has_value()),
        fetched_(fetched_by_alter_id ? std::move(*fetched_by_alter_id) : ChangedVouchers{}) {}

  [[nodiscard]] bool CloudLacks(const tally::VoucherAlterIDProbe& row) const override {
    return facts_.CloudLacks(row.tally_guid) || resend_.contains(row.tally_guid);
  }

  // Records to send again whatever their alteration ID: the fingerprint check found them renumbered.
  void SendAgain(std::set<std::string, std::less<>> guids) { resend_ = std::move(guids); }

  void OnScanned(const std::vector<tally::VoucherAlterIDProbe>& changed) override {
    context_.logger.Info("[ALTERID] Voucher scan completed",
                         {{"company", company_name_},
                          {"previousAlterID", watermark()},
                          {"from", kScanStart},
                          {"to", facts_.to},
                          {"scanCount", facts_.scan_count},
                          {"transactionScanCount", facts_.transaction_count},
                          {"excludedNonTransactionCount", facts_.scan_count - facts_.transaction_count},
                          {"maxScannedAlterID", facts_.max_alter_id},
                          {"changedCount", changed.size()},
                          {"maxChangedAlterID", MaxAlterID(changed)}});
  }

  // The map is moved out, so this can deliver the records once; a second call on the filtered path
  // would return an empty map. The two counters in fetched_ stay behind for OnFetched.
  Result<std::map<std::string, tally::Voucher>> Fetch(
      const std::vector<tally::VoucherAlterIDProbe>& changed) override {
    if (!by_alter_id_) {
      auto fetched = FetchChangedVouchers(context_, company_name_, changed);
      if (!fetched) return fetched.error();
      fetched_ = std::move(*fetched);
    }
    return std::move(fetched_.by_guid);
  }

  void OnFetched(const std::vector<tally::VoucherAlterIDProbe>& changed,
                 const std::vector<tally::Voucher>& matched,
                 const std::vector<std::string>& missing) override {
    context_.logger.Info("[ALTERID] Changed voucher payload fetch completed",
                         {{"company", company_name_},
                          {by_alter_id_ ? "filteredRequestCount" : "dateBucketCount", fetched_.dates},
                          {"changedCount", changed.size()},
                          {"fullFetchedCount", fetched_.fetched},
                          {"matchedCount", matched.size()},
                          {"missingCount", missing.size()}});
  }

  // Only logs. On the filtered path a missing voucher is caught earlier: SyncChangedVouchers hands
  // over before this object is built.
  void OnIncomplete(const std::vector<tally::VoucherAlterIDProbe>& changed,
                    const std::vector<tally::Voucher>& matched,
                    const std::vector<std::string>& missing) override {
    context_.logger.Warn("[ALTERID] Changed voucher payload fetch incomplete; watermark held",
                         {{"company", company_name_},
                          {"previousAlterID", watermark()},
                          {"changedCount", changed.size()},
                          {"matchedCount", matched.size()},
                          {"missingCount", missing.size()},
                          {"missingGUIDs", JsonList(missing)}});
  }

  // Leaves the stored watermark alone whatever the outcome; `next` is here only for the log.
  // Moving the watermark is the job of Advance, so a failed upload leaves the same rows above it
  // for the next run.
  Status Send(const std::vector<tally::Voucher>& matched, int64_t next) override {
    const Logger& logger = context_.logger;
    logger.Info("[SYNC] Syncing",
                {{"category", "vouchers"}, {"items", matched.size()}, {"source", "alterid"}});
    Status sent = api::SyncDataSignedWithCompany(context_.parts.api, "/sync/vouchers", company_id_, matched);
    if (!sent) {
      logger.Error("[SYNC] Failed to upload", {{"category", "vouchers"}, {"error", sent.error()}});
      logger.Warn("[ALTERID] Keeping voucher ALTERID watermark due to upload failure",
                  {{"company", company_name_}, {"previousAlterID", watermark()}, {"nextAlterID", next}});
    }
    return sent;
  }

  // Rows at or below `next` are not treated as changed by later runs, which read this stored value
  // back as facts.watermark. Calling it before the upload has succeeded would lose those changes.
  void Advance(int64_t next, size_t sent) override {
    context_.parts.store.SetCompanyLastVoucherAlterID(company_id_, next);
    context_.logger.Info("[ALTERID] Voucher watermark advanced", {{"company", company_name_},
                                                                  {"previousAlterID", watermark()},
                                                                  {"nextAlterID", next},
                                                                  {"uploadedCount", sent}});
  }

  Result<int64_t> Sweep() override { return sweep_(); }

 private:
  const SyncContext& context_;
  const std::string company_id_;
  const std::string company_name_;
  const ScanFacts& facts_;
  std::function<Result<int64_t>()> sweep_;
  const bool by_alter_id_;
  ChangedVouchers fetched_;
  std::set<std::string, std::less<>> resend_;
};

// The vouchers of one run's changes come from Tally in answers of at most this many, each asked for
// by a range of alteration IDs, so a mass alteration never becomes one huge export.
constexpr size_t kChangedVouchersPerFetch = 2000;

// A successful Result without a count, which keeps "this path cannot be used" apart from an Error.
// The reason travels with it as text.
ChangedVoucherSync HandOver(const std::string& reason) { return ChangedVoucherSync{std::nullopt, reason}; }

// The full records of the changed rows, asked for by their alteration IDs rather than their dates.
Result<ChangedVouchers> FetchChangedVouchersByAlterID(const SyncContext& context,
                                                      const std::string& company_name,
                                                      std::vector<tally::VoucherAlterIDProbe> changed,
                                                      int64_t watermark, const std::string& to) {
  // The ranges are cut at the IDs of rows in this list, so it must be in ID order or a range could
  // miss its own rows. The parameter is a copy, which leaves the caller's order untouched.
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.alter_id < b.alter_id; });
  std::set<std::string> wanted;
  // A range of IDs can also bring back cancelled vouchers, or ones created after the scan; only
  // GUIDs the scan listed as changed are kept.
  for (const auto& row : changed) wanted.insert(row.tally_guid);
  ChangedVouchers result;
  int64_t above = watermark;
  // With no changed rows the loop does not run, and the empty result costs no request.
  for (size_t start = 0; start < changed.size(); start += kChangedVouchersPerFetch) {
    const size_t end = std::min(changed.size(), start + kChangedVouchersPerFetch);
    // The last range stays open, so a voucher altered again since the scan still comes back.
    tally::AlterIDFilter filter{above, std::nullopt};
    // With 4500 rows, the first request ends at the ID of row 2000, the second runs from above
    // that to the ID of row 4000, and the third takes everything higher. A voucher of the first
    // range that was altered again has a new, higher ID and arrives with the third.
    if (end < changed.size()) filter.up_to = changed[end - 1].alter_id;
    auto vouchers = context.parts.tally.GetVouchers(company_name, kScanStart, to, filter);
    if (!vouchers) return vouchers.error().Wrap("failed to fetch changed vouchers");
    ++result.dates;
    result.fetched += vouchers->size();
    for (tally::Voucher& voucher : *vouchers) {
      if (wanted.contains(voucher.tally_guid)) result.by_guid[voucher.tally_guid] = std::move(voucher);
    }
    // The upper bound is included in its range and the lower one is not, so starting the next
    // range at the same ID neither skips nor repeats a voucher.
    if (filter.up_to) above = *filter.up_to;
  }
  return result;
}

// Keeps the index of a run that passed; one that cannot be saved is only a whole scan next time.
void KeepIndex(const SyncContext& context, const std::string& company_id, const std::string& company_name,
               IndexWriter index) {
  if (Status kept = context.parts.state.voucher_days.Set(company_id, std::move(index)); !kept) {
    context.logger.Warn("[FINGERPRINT] Failed to keep the voucher day index",
                        {{"company", company_name}, {"error", kept.error()}});
  }
}

// Tally as the fingerprint check asks it, for one company.
FingerprintSource TallyFingerprints(const SyncContext& context, const std::string& company_name) {
  tally::Client& tally = context.parts.tally;
  return FingerprintSource{
      [&tally, company_name](const std::string& from, const std::string& to, tally::FingerprintGrain grain,
                             const std::optional<tally::AlterIDFilter>& range) {
        return tally.GetVoucherFingerprints(company_name, from, to, grain, range);
      },
      [&tally, company_name](const std::string& day, const std::optional<tally::AlterIDFilter>& range,
                             const std::function<void(const tally::VoucherScanEntry&)>& each) {
        return tally.StreamVoucherAlterIDScan(company_name, day, day, each, range);
      }};
}

// The second witness of a mass deletion the fingerprints found: the company is still listed by its
// probe, and Tally's day counts, another answer than the fingerprints, count what the index now holds.
Result<bool> ConfirmFingerprintDeletions(const SyncContext& context, const std::string& company_name,
                                         const std::string& to, int64_t vouchers_left) {
  tally::Client& tally = context.parts.tally;
  if (auto probe = tally.GetCompanyChangeProbe(company_name); !probe && !TallyCannotServe(probe.error())) {
    return probe.error();
  }
  auto counts = tally.GetVoucherDayCounts(company_name, kScanStart, to);
  if (!counts) return counts.error();
  int64_t total = 0;
  for (const auto& day : *counts) total += day.count;
  return total == vouchers_left;
}

// What the fingerprint check adds to a run of changes.
struct FingerprintFindings {
  std::set<std::string, std::less<>> deleted;
  std::vector<tally::VoucherAlterIDProbe> resend;
  // To keep once the run passed.
  std::optional<IndexChanges> changes;
  DaySums days;
  bool numbers_comparable = true;
};

// Keeps what the check learned once the run passed; one that cannot be kept is a whole scan next time.
void KeepDays(const SyncContext& context, const std::string& company_id, const std::string& company_name,
              const FingerprintFindings& findings) {
  VoucherDayStore& store = context.parts.state.voucher_days;
  if (Status kept = store.Keep(company_id, *findings.changes, findings.days, findings.numbers_comparable);
      !kept) {
    context.logger.Warn(
        "[FINGERPRINT] Failed to keep the voucher day index; the next run scans every voucher",
        {{"company", company_name}, {"error", kept.error()}});
    store.Forget(company_id);
  }
}

Result<std::variant<FingerprintFindings, ChangedVoucherSync>> RunFingerprintCheck(
    const SyncContext& context, const std::string& company_id, const std::string& company_name,
    const KeptIndex& kept, IndexChanges run_changes, const std::string& to) {
  using Outcome = std::variant<FingerprintFindings, ChangedVoucherSync>;
  auto checked = CheckFingerprints(kept, std::move(run_changes), TallyFingerprints(context, company_name),
                                   kScanStart, to);
  if (!checked) {
    // Fingerprints Tally refuses or holds unanswered are not asked again for a day: the whole scan
    // stands in for them meanwhile. A busy Tally or a closed company ends the run instead.
    if (!context.NoteRefusal(kFingerprintRequest, checked.error())) {
      return checked.error().Wrap("voucher fingerprint check failed");
    }
    return Outcome(HandOver("Tally could not answer the voucher fingerprints: " + checked.error().Text()));
  }
  if (!checked->compared) {
    context.logger.Warn("[FINGERPRINT] Voucher fingerprints cannot be compared; scanning every voucher",
                        {{"company", company_name}, {"reason", checked->reason}});
    return Outcome(HandOver(checked->reason));
  }
  context.logger.Info("[FINGERPRINT] Voucher fingerprints compared",
                      {{"company", company_name},
                       {"monthsDiffering", checked->months_differing},
                       {"daysScanned", checked->days_scanned},
                       {"deletedCount", checked->deleted.size()},
                       {"renumberedCount", checked->resend.size()}});
  FingerprintFindings findings;
  findings.deleted.insert(checked->deleted.begin(), checked->deleted.end());
  findings.resend = std::move(checked->resend);
  findings.changes = std::move(checked->changes);
  findings.days = std::move(checked->days);
  findings.numbers_comparable = kept.numbers_comparable && !checked->numbers_disagree;
  if (checked->numbers_disagree && kept.numbers_comparable) {
    context.logger.Warn(
        "[FINGERPRINT] Tally sums voucher numbers unlike this connector; renumbered vouchers "
        "are found by the whole scans only",
        {{"company", company_name}, {"companyID", company_id}});
  }
  return Outcome(std::move(findings));
}

}  // namespace

bool CanCompareFingerprints(const SyncContext& context, const std::string& company_id) {
  return !context.Refused(kFingerprintRequest) && context.parts.state.voucher_days.Has(company_id);
}

Result<ChangedVoucherSync> SyncChangedVouchers(const SyncContext& context, const std::string& company_id,
                                               const std::string& company_name, int64_t probed_alt_vch_id,
                                               int64_t scan_floor) {
  if (auto refused = context.Refused(kFilteredVoucherRequest)) {
    return HandOver("Tally could not answer a filtered voucher request within the last day: " + *refused);
  }
  const std::optional<KeptIndex> kept =
      context.Refused(kFingerprintRequest) ? std::nullopt : context.parts.state.voucher_days.Get(company_id);
  ScanFacts facts;
  facts.to = LocalCompactDate(context.clock());
  facts.watermark = context.parts.store.GetCompanyLastVoucherAlterID(company_id);
  const int64_t above = std::min(scan_floor, facts.watermark);
  int64_t highest = 0;
  bool at_or_below_floor = false;
  bool dates_read = true;
  IndexChanges run_changes;                             // what the index learns from the scan
  std::set<std::string, std::less<>> gone;              // looked up by view for every known GUID
  std::vector<tally::VoucherAlterIDProbe> sent_before;  // transactions a failed run sent already
  auto available = context.parts.tally.StreamVoucherAlterIDScan(
      company_name, kScanStart, facts.to,
      [&](const tally::VoucherScanEntry& row) {
        // A voucher without GUID is no record the cloud holds; its day's fingerprint shows it.
        if (row.tally_guid.empty()) return;
        highest = std::max(highest, row.alter_id);
        if (row.alter_id <= above) {
          at_or_below_floor = true;
          return;
        }
        if (const auto day_facts = FactsOf(row, IsTransaction(row))) {
          run_changes.Set(row.tally_guid, *day_facts);
        } else {
          dates_read = false;
        }
        if (!IsTransaction(row)) {
          ++facts.scan_count;
          gone.emplace(row.tally_guid);
        } else if (row.alter_id <= facts.watermark) {
          ++facts.scan_count;
          sent_before.push_back(
              tally::VoucherAlterIDProbe{std::string(row.tally_guid), row.alter_id, "", "", "", "", false});
        } else {
          facts.Add(row);
        }
      },
      tally::AlterIDFilter{above, std::nullopt});
  if (!available) {
    context.NoteRefusal(kFilteredVoucherRequest, available.error());
    // A busy Tally or a closed company is no reason for the bigger read: the next run asks again.
    if (!TallyCannotServe(available.error())) return available.error().Wrap("filtered voucher scan failed");
    return HandOver("the filtered voucher scan failed: " + available.error().Text());
  }
  if (!*available) return HandOver("the filtered voucher scan held no readable alteration ID");
  // Tally did not apply the filter: the answer cannot be trusted to hold every change.
  if (at_or_below_floor) return HandOver("the filtered voucher scan held vouchers at or below the watermark");
  const bool by_fingerprints = kept.has_value() && dates_read;
  // The counter moved past every voucher that came back: something happened that the answer does not
  // show, most likely a deletion. The fingerprints find it; without them only the whole scan does.
  if (!by_fingerprints && probed_alt_vch_id > std::max(highest, facts.watermark)) {
    return HandOver("Tally's voucher counter moved past every changed voucher");
  }
  FingerprintFindings findings;
  if (by_fingerprints) {
    auto outcome =
        RunFingerprintCheck(context, company_id, company_name, *kept, std::move(run_changes), facts.to);
    if (!outcome) return outcome.error();
    if (auto* hand_over = std::get_if<ChangedVoucherSync>(&*outcome)) return std::move(*hand_over);
    findings = std::move(std::get<FingerprintFindings>(*outcome));
  }
  // Nothing moved and nothing is gone: the million known GUIDs are not even read.
  if (facts.changed.empty() && gone.empty() && sent_before.empty() && findings.deleted.empty() &&
      findings.resend.empty()) {
    if (findings.changes && !findings.changes->empty()) KeepDays(context, company_id, company_name, findings);
    return ChangedVoucherSync{CategoryResult{}, ""};
  }
  auto fetched =
      FetchChangedVouchersByAlterID(context, company_name, facts.changed, facts.watermark, facts.to);
  if (!fetched) {
    context.NoteRefusal(kFilteredVoucherRequest, fetched.error());
    if (!TallyCannotServe(fetched.error())) return fetched.error();
    return HandOver(fetched.error().Text());
  }
  for (const auto& row : facts.changed) {
    if (!fetched->by_guid.contains(row.tally_guid)) {
      return HandOver("changed voucher " + row.tally_guid + " did not come back from the filtered fetch");
    }
  }
  // Renumbered vouchers kept their alteration IDs: their records come by their day instead.
  std::vector<tally::VoucherAlterIDProbe> resend;
  for (const auto& row : findings.resend) {
    if (!fetched->by_guid.contains(row.tally_guid)) resend.push_back(row);
  }
  if (!resend.empty()) {
    auto again = FetchChangedVouchers(context, company_name, resend);
    if (!again) return again.error();
    fetched->dates += again->dates;
    fetched->fetched += again->fetched;
    fetched->by_guid.merge(again->by_guid);
  }
  std::vector<tally::VoucherAlterIDProbe> in_tally = facts.changed;
  in_tally.insert(in_tally.end(), sent_before.begin(), sent_before.end());
  in_tally.insert(in_tally.end(), resend.begin(), resend.end());
  gone.insert(findings.deleted.begin(), findings.deleted.end());
  // The known set is only looked into for these GUIDs, and changed by them after the sweep: a
  // million are never read whole for a run of changes.
  GUIDNames in_tally_guids;
  for (const auto& row : in_tally) in_tally_guids.insert(row.tally_guid);
  GUIDNames asked = in_tally_guids;
  asked.insert(gone.begin(), gone.end());
  const KnownGUIDLook look = context.parts.state.voucher_ids.Look(company_id, asked);
  if (!look.has_baseline) return HandOver("no known voucher GUIDs to compare with");
  GUIDNames added;
  for (const std::string& guid : in_tally_guids) {
    if (!look.present.contains(guid)) added.insert(guid);
  }
  GUIDNames deleted;
  for (const std::string& guid : gone) {
    if (look.present.contains(guid) && !in_tally_guids.contains(guid)) deleted.insert(guid);
  }
  std::vector<tally::VoucherAlterIDProbe> changed = std::move(facts.changed);
  changed.insert(changed.end(), resend.begin(), resend.end());
  int64_t left = 0;
  for (const auto& [day, sums] : findings.days) left += sums.count;
  // What this sweep reports, Tally's own rows said: vouchers it now lists as cancelled or as orders,
  // and those the fingerprints and the day scans agree are gone (a second answer confirms many).
  const std::string to = facts.to;
  const auto witness = [&context, &company_name, &findings, to, left]() -> Result<bool> {
    if (findings.deleted.empty()) return true;
    return ConfirmFingerprintDeletions(context, company_name, to, left);
  };
  const auto sweep = [&]() -> Result<int64_t> {
    const DeleteSweep changes_sweep{
        DeletedKind::kVouchers, &context.parts.state.voucher_ids,
        []() -> Result<RecoveredBaseline> { return Error("a run of changes has a known set"); }, witness};
    return RunDeleteSweepOfChanges(context.parts.api, context.logger, company_id, company_name, look.size,
                                   added, deleted, changes_sweep);
  };
  VoucherChanges changes(context, company_id, company_name, facts, sweep, std::move(*fetched));
  std::set<std::string, std::less<>> again;
  for (const auto& row : resend) again.insert(row.tally_guid);
  changes.SendAgain(std::move(again));
  auto result = RunAlterIDStep(changed, changes);
  if (!result) return result.error();
  if (findings.changes) KeepDays(context, company_id, company_name, findings);
  return ChangedVoucherSync{*result, ""};
}

namespace {

// A scan row is about a quarter of a full voucher's XML: this many per voucher keeps a scan window's
// answer near the size of a first-sync window's.
constexpr int64_t kScanRowsPerVoucherTarget = 3;

// kRead means facts are complete; the other two mean facts may be partial and must be reset before
// another scan. A failure after the first window has begun is returned as an Error instead.
enum class WindowedScan { kRead, kCounterMoved, kCannotWindow };

// Every voucher's scan row, a window at a time: each window holds at most the scan target by Tally's
// own count per day. Tally's voucher counter is read before and after; had it moved, a voucher could
// have been re-dated from a window not yet read into one already read, and be taken for deleted.
Result<WindowedScan> ScanInWindows(const SyncContext& context, const std::string& company_name,
                                   ScanFacts& facts, bool& available) {
  tally::Client& tally = context.parts.tally;
  if (context.Refused(kProbeRequest) || context.Refused(kDayCountRequest)) return WindowedScan::kCannotWindow;
  auto before = tally.GetCompanyChangeProbe(company_name);
  if (!before) {
    if (!TallyCannotServe(before.error())) return before.error().Wrap("failed to read Tally's change probe");
    return WindowedScan::kCannotWindow;
  }
  auto start = ParseVoucherWindowDate(kScanStart);
  auto end = ParseVoucherWindowDate(facts.to);
  if (!start || !end || *end < *start) return WindowedScan::kCannotWindow;
  VoucherDayPlanner planner(
      [&](const std::string& from, const std::string& to) {
        return tally.GetVoucherDayCounts(company_name, from, to);
      },
      *end, context.parts.store.GetVoucherAnswerTarget() * kScanRowsPerVoucherTarget,
      // Tally keeps no vouchers before the books begin: that stretch is one empty count.
      before->books_from.empty() ? 366 : 366 * 30);
  available = true;
  size_t windows = 0;
  for (std::chrono::sys_days cursor = *start; cursor <= *end;) {
    auto next = planner.Next(cursor);
    if (!next) {
      // Counts Tally refuses or holds unanswered are not asked again for a day; a closed company or
      // a busy Tally ends the run instead of turning into one big answer.
      const bool refused = context.NoteRefusal(kDayCountRequest, next.error());
      if (windows == 0 && (refused || !next.error().Is(ErrorCode::kUnavailable))) {
        context.logger.Info("[ALTERID] Voucher day counts unavailable; scanning in one answer",
                            {{"company", company_name}, {"error", next.error()}});
        return WindowedScan::kCannotWindow;
      }
      return next.error().Wrap("voucher day counts failed part way through the scan");
    }
    ++windows;
    auto window =
        tally.StreamVoucherAlterIDScan(company_name, next->window.FromDate(), next->window.ToDate(),
                                       [&facts](const tally::VoucherScanEntry& row) { facts.Add(row); });
    if (!window) return window.error();
    available = available && *window;
    cursor = next->window.to + std::chrono::days(1);
  }
  auto after = tally.GetCompanyChangeProbe(company_name);
  if (!after && !TallyCannotServe(after.error()))
    return after.error().Wrap("failed to read Tally's change probe");
  if (!after || after->alt_vch_id != before->alt_vch_id) return WindowedScan::kCounterMoved;
  context.logger.Info("[ALTERID] Voucher scan read in windows",
                      {{"company", company_name}, {"windows", windows}, {"scanCount", facts.scan_count}});
  return WindowedScan::kRead;
}

// The whole scan into `facts`: in windows when Tally can count and stood still while they were read
// (a second try when it did not), else in one answer as it always could.
Result<bool> ScanEveryVoucher(const SyncContext& context, const std::string& company_name, ScanFacts& facts) {
  const std::string to = facts.to;
  const int64_t watermark = facts.watermark;
  const std::shared_ptr<const GUIDSet> known = facts.known;
  const std::function<IndexWriter()> new_index = facts.new_index;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool available = false;
    auto windowed = ScanInWindows(context, company_name, facts, available);
    if (!windowed) return windowed.error();
    if (*windowed == WindowedScan::kRead) return available;
    facts = ScanFacts{};
    facts.to = to;
    facts.watermark = watermark;
    facts.known = known;
    facts.new_index = new_index;
    facts.index = new_index();
    if (*windowed == WindowedScan::kCannotWindow) break;
    context.logger.Info("[ALTERID] Vouchers changed while the scan was read; reading it again",
                        {{"company", company_name}, {"attempt", attempt + 1}});
  }
  return context.parts.tally.StreamVoucherAlterIDScan(
      company_name, kScanStart, facts.to, [&facts](const tally::VoucherScanEntry& row) { facts.Add(row); });
}

}  // namespace

Result<CategoryResult> SyncVoucherCategory(const SyncContext& context, const std::string& company_id,
                                           const std::string& company_name) {
  ScanFacts facts;
  facts.new_index = [&context, company_id] { return context.parts.state.voucher_days.Writer(company_id); };
  facts.index = facts.new_index();
  facts.to = LocalCompactDate(context.clock());
  facts.watermark = context.parts.store.GetCompanyLastVoucherAlterID(company_id);
  // What the cloud holds, taken before the scan: the known set, or the cloud's own baseline.
  std::optional<ServerBaseline> server;
  facts.known = context.parts.state.voucher_ids.GetKnownGUIDs(company_id);
  if (!facts.known) {
    auto recovered = RecoverServerBaseline(context, company_id, company_name, 0);
    if (!recovered) return recovered.error();
    facts.known = std::make_shared<const GUIDSet>(std::move(recovered->guids));
    server = ServerBaseline{facts.known, recovered->listed};
  }
  auto available = ScanEveryVoucher(context, company_name, facts);
  // Only a scan Tally answered whole but cannot serve (no alteration IDs) falls back to the date
  // windows; a busy Tally, a closed company or a cut-off answer ends the company's run.
  if (!available && !TallyCannotServe(available.error())) {
    return available.error().Wrap("voucher ALTERID scan failed");
  }
  if (!available || !*available) {
    if (!available) {
      context.logger.Warn("[ALTERID] Voucher scan failed; falling back to legacy date-window sync",
                          {{"company", company_name},
                           {"previousAlterID", facts.watermark},
                           {"from", kScanStart},
                           {"to", facts.to},
                           {"error", available.error()}});
    } else {
      context.logger.Warn("[ALTERID] Voucher scan disabled; falling back to legacy date-window sync",
                          {{"company", company_name},
                           {"previousAlterID", facts.watermark},
                           {"from", kScanStart},
                           {"to", facts.to},
                           {"scanCount", facts.scan_count}});
    }
    context.parts.state.voucher_days.Forget(company_id);
    auto legacy = SyncLegacyVoucherCategory(context, company_id, company_name);
    if (legacy) legacy->fell_back = true;
    return legacy;
  }
  const GUIDSet current = std::move(facts.guids).Build();
  std::optional<IndexWriter> index;
  if (facts.index_whole) index = std::move(facts.index);
  const std::vector<tally::VoucherAlterIDProbe> changed = std::move(facts.changed);
  const ScanFacts& scanned = facts;
  const std::function<Result<bool>()> witness = [&] {
    return ConfirmVoucherCount(context, company_name, scanned);
  };
  VoucherChanges changes(context, company_id, company_name, facts, [&] {
    return RunVoucherDeleteSweep(context, company_id, company_name, current, witness, server);
  });
  auto result = RunAlterIDStep(changed, changes);
  if (!result) return result;
  // Only after the cloud took the run: the index describes what it holds.
  if (index) {
    KeepIndex(context, company_id, company_name, std::move(*index));
  } else {
    context.parts.state.voucher_days.Forget(company_id);
  }
  return result;
}

VoucherDateRange ResolveVoucherDateRange(const SyncContext& context, const std::string& company_id,
                                         SystemTime now) {
  const std::string last_checked = context.parts.state.checksums.GetLastChecked(company_id);
  const std::string last_sync_at = context.parts.store.GetCompanyLastSyncAt(company_id);
  // A timestamp later than `now`, for example after the clock was set back, counts as unusable
  // just like text that does not parse.
  const auto usable = [&](const std::string& text) {
    auto instant = ParseSyncTimestamp(text);
    return instant && *instant <= now;
  };
  std::string backend;
  // One usable local timestamp is enough to spare the request to the backend.
  if (!usable(last_checked) && !usable(last_sync_at)) {
    auto company = context.parts.companies.GetCompanyByID(company_id);
    if (!company) {
      // Not fatal: `backend` stays empty and the range is computed from what is left.
      context.logger.Warn("[SYNC] Failed to fetch backend sync watermark",
                          {{"companyID", company_id}, {"error", company.error()}});
    } else if (company->last_sync_at) {
      backend = *company->last_sync_at;
    }
  }
  return ComputeVoucherDateRange(now, last_checked, last_sync_at, backend);
}

Result<CategoryResult> SyncLegacyVoucherCategory(const SyncContext& context, const std::string& company_id,
                                                 const std::string& company_name) {
  const Logger& logger = context.logger;
  const VoucherDateRange range = ResolveVoucherDateRange(context, company_id, context.clock());
  logger.Info("[SYNC] Legacy voucher range resolved",
              {{"company", company_name}, {"source", range.source}, {"from", range.from}, {"to", range.to}});
  auto vouchers = context.parts.tally.GetVouchers(company_name, range.from, range.to);
  if (!vouchers) return vouchers.error().Wrap("failed to fetch vouchers");
  // The checksum covers every voucher of the window, so one altered voucher causes the whole
  // window to be sent again.
  SnapshotStep step("vouchers", CalculateChecksum(*vouchers), static_cast<int64_t>(vouchers->size()));
  logger.Debug("[CHECKSUM]", {{"category", "vouchers"}, {"checksum", step.checksum}});
  // This and the callbacks below refer to local variables, so the step must be run before this
  // function returns.
  step.send = [&] {
    return api::SyncDataSignedWithCompany(context.parts.api, "/sync/vouchers", company_id, *vouchers);
  };
  step.on_unchanged = [&] {
    logger.Debug("[SYNC] Skipping - no changes detected", {{"category", "vouchers"}});
  };
  step.on_sending = [&] {
    // Leaves out only the log line; an empty window is not kept from being sent by this return.
    if (vouchers->empty()) return;
    logger.Info("[SYNC] Syncing",
                {{"category", "vouchers"}, {"items", vouchers->size()}, {"source", "legacy_date_window"}});
  };
  step.on_send_failed = [&](const Error& error) {
    logger.Error("[SYNC] Failed to upload", {{"category", "vouchers"}, {"error", error}});
    logger.Warn("[CHECKSUM] Keeping old checksum due to upload failure", {{"category", "vouchers"}});
  };
  return RunSnapshotStep(context.parts.state.checksums, company_id, step);
}

}  // namespace brenvault::sync
