#include "sync/fingerprint_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "tally/values.h"

namespace brenvault::sync {
namespace {

using Periods = std::map<int32_t, Fingerprint>;
// Per day: the least and greatest alteration ID Tally holds.
using Spans = std::map<int32_t, std::pair<int64_t, int64_t>>;

// A differing day this big is not scanned whole: its alteration IDs are cut into ranges of about
// this many vouchers, each compared by its own fingerprint, and only the ranges that differ are read.
constexpr int64_t kVouchersPerScan = 2000;

bool Agree(const Fingerprint& a, const Fingerprint& b, bool numbers) {
  return a.count == b.count && a.alter_id_sum == b.alter_id_sum && (!numbers || a.number_sum == b.number_sum);
}

// Tally's rows keyed as the index keys them; a period that does not read, or one given twice, is an
// answer this check cannot use.
Result<Periods> Keyed(const std::vector<tally::VoucherFingerprint>& rows, tally::FingerprintGrain grain,
                      Spans* spans) {
  Periods periods;
  for (const auto& row : rows) {
    const auto day = DayOf(row.period);
    if (!day) return Error("unreadable fingerprint period " + row.period, ErrorCode::kInvalidInput);
    const int32_t key = grain == tally::FingerprintGrain::kMonth ? MonthEndOf(*day) : *day;
    if (grain == tally::FingerprintGrain::kMonth && key != *day) {
      return Error("a month fingerprint named by " + row.period + ", not by its month's last day",
                   ErrorCode::kInvalidInput);
    }
    if (!periods.emplace(key, Fingerprint{row.count, row.alter_id_sum, row.number_sum}).second) {
      return Error("two fingerprints for " + row.period, ErrorCode::kInvalidInput);
    }
    if (spans != nullptr) (*spans)[key] = {row.alter_id_min, row.alter_id_max};
  }
  return periods;
}

// The periods where the two sides differ, either side's missing ones included.
std::vector<int32_t> Differing(const Periods& tally, const Periods& mine, bool numbers) {
  std::vector<int32_t> differing;
  for (const auto& [period, sums] : tally) {
    const auto found = mine.find(period);
    if (found == mine.end() || !Agree(sums, found->second, numbers)) differing.push_back(period);
  }
  for (const auto& [period, sums] : mine) {
    if (!tally.contains(period)) differing.push_back(period);
  }
  std::sort(differing.begin(), differing.end());
  differing.erase(std::unique(differing.begin(), differing.end()), differing.end());
  return differing;
}

FingerprintCheck CannotCompare(std::string reason) {
  FingerprintCheck check;
  check.reason = std::move(reason);
  return check;
}

// Tally's fingerprints; an answer this check cannot use is a reason, an error the run's own.
Result<std::variant<Periods, FingerprintCheck>> Ask(
    const FingerprintSource& tally, const std::string& from, const std::string& to,
    tally::FingerprintGrain grain, const std::optional<tally::AlterIDFilter>& range = std::nullopt,
    Spans* spans = nullptr) {
  auto rows = tally.fingerprints(from, to, grain, range);
  if (!rows) {
    if (rows.error().Is(ErrorCode::kInvalidInput)) {
      return std::variant<Periods, FingerprintCheck>(
          CannotCompare("Tally's voucher fingerprints do not read: " + rows.error().Text()));
    }
    return rows.error();
  }
  auto keyed = Keyed(*rows, grain, spans);
  if (!keyed) {
    return std::variant<Periods, FingerprintCheck>(
        CannotCompare("Tally's voucher fingerprints do not read: " + keyed.error().Text()));
  }
  return std::variant<Periods, FingerprintCheck>(std::move(*keyed));
}

// The first day of the month that `month_end` closes, no earlier than `from`.
std::string MonthStart(int32_t month_end, int32_t from) {
  const std::string last = IsoDay(month_end);
  const auto first = DayOf(last.substr(0, 8) + "01");
  return IsoDay(std::max(first.value_or(month_end), from));
}

struct DayScan {
  std::map<std::string, KnownVoucher, std::less<>> rows;
  UnnamedVouchers unnamed;  // every scanned day, with or without GUID-less vouchers
  std::map<std::string, tally::VoucherAlterIDProbe, std::less<>> probes;  // of the transactions
};

using Known = std::map<std::string, KnownVoucher, std::less<>>;

// A day whose sums come to nothing holds no voucher: it leaves the map, as Tally leaves it out.
void Subtract(DaySums& days, int32_t day, const Fingerprint& part) {
  days[day].Subtract(part);
  if (days[day] == Fingerprint{}) days.erase(day);
}

void Add(DaySums& days, int32_t day, const Fingerprint& part) {
  days[day].Add(part);
  if (days[day] == Fingerprint{}) days.erase(day);
}

Fingerprint One(const KnownVoucher& facts) {
  Fingerprint sums;
  sums.Add(facts);
  return sums;
}

// What the kept index holds of the run's changed vouchers, and of the days to scan.
struct KeptFacts {
  Known changed;  // before the run's changes
  Known on_days;  // on the days to scan, the run's changes applied
  UnnamedVouchers unnamed;
};

Result<KeptFacts> Read(const KeptIndex& kept, const IndexChanges& run, const std::set<int32_t>& days,
                       bool want_changed) {
  KeptFacts facts;
  UnnamedVouchers unnamed;
  Status read = kept.for_each(
      [&](std::string_view guid, const KnownVoucher& known) {
        const bool touched = run.set.contains(guid) || run.removed.contains(guid);
        if (want_changed && touched) facts.changed.emplace(guid, known);
        if (!touched && days.contains(known.day)) facts.on_days.emplace(guid, known);
      },
      unnamed);
  if (!read) return read.error().Wrap("the kept voucher day index does not read");
  for (const auto& [guid, known] : run.set) {
    if (days.contains(known.day)) facts.on_days.emplace(guid, known);
  }
  for (const int32_t day : days) {
    if (const auto found = run.unnamed.find(day); found != run.unnamed.end()) {
      facts.unnamed[day] = found->second;
    } else if (const auto kept_day = unnamed.find(day); kept_day != unnamed.end()) {
      facts.unnamed[day] = kept_day->second;
    }
  }
  return facts;
}

// Replaces what the index knew of the scanned days with what Tally holds on them, keeping `days`
// (the sums) in step.
// `seen`: every GUID the scans so far held.
void Reconcile(const DayScan& scan, const KeptFacts& known, const std::set<std::string, std::less<>>& seen,
               FingerprintCheck& check) {
  for (const auto& [day, sums] : scan.unnamed) {
    if (const auto before = known.unnamed.find(day); before != known.unnamed.end()) {
      Subtract(check.days, day, before->second);
    }
    Add(check.days, day, sums);
    check.changes.unnamed[day] = sums;
  }
  for (const auto& [guid, facts] : scan.rows) {
    const KnownVoucher* before = nullptr;
    if (const auto found = known.on_days.find(guid); found != known.on_days.end()) before = &found->second;
    if (const auto set = check.changes.set.find(guid); set != check.changes.set.end()) before = &set->second;
    if (before != nullptr && *before == facts) continue;
    if (before != nullptr) Subtract(check.days, before->day, One(*before));
    Add(check.days, facts.day, One(facts));
    check.changes.Set(guid, facts);
    // Its alteration ID held, yet something Tally sums moved (a renumbering): the cloud's copy is old.
    if (facts.transaction) check.resend.push_back(scan.probes.at(guid));
  }
  for (const auto& [guid, facts] : known.on_days) {
    if (scan.rows.contains(guid) || seen.contains(guid)) continue;
    Subtract(check.days, facts.day, One(facts));
    check.changes.Remove(guid);
    if (facts.transaction) check.deleted.push_back(guid);
  }
}

bool InRange(int64_t alter_id, const std::optional<tally::AlterIDFilter>& range) {
  return !range || (alter_id > range->above && (!range->up_to || alter_id <= *range->up_to));
}

// A part of a differing day to scan: all of it, or one range of its alteration IDs.
struct ScanUnit {
  int32_t day = 0;
  std::optional<tally::AlterIDFilter> range;
};

// The bounds that cut a busy day into ranges of about kVouchersPerScan of the vouchers the index
// knows on it (alteration IDs are spread unevenly: a day's later alterations sit far above the rest),
// the first below the least either side knows; the last range stays open.
std::vector<int64_t> RangeBounds(int32_t day, int64_t tally_lowest, const KeptFacts& known) {
  std::vector<int64_t> ids;
  for (const auto& [guid, facts] : known.on_days) {
    if (facts.day == day) ids.push_back(facts.alter_id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<int64_t> bounds{std::min(tally_lowest, ids.empty() ? tally_lowest : ids.front()) - 1};
  for (size_t at = kVouchersPerScan; at < ids.size(); at += kVouchersPerScan) {
    if (ids[at - 1] > bounds.back()) bounds.push_back(ids[at - 1]);
  }
  return bounds;
}

// A busy day's ranges of alteration IDs whose own fingerprints differ; appended to `units`.
Result<std::optional<FingerprintCheck>> DifferingParts(const FingerprintSource& tally, int32_t day,
                                                       std::pair<int64_t, int64_t> span,
                                                       const KeptFacts& known, bool numbers,
                                                       std::vector<ScanUnit>& units) {
  const std::vector<int64_t> bounds = RangeBounds(day, span.first, known);
  const size_t before = units.size();
  for (size_t part = 0; part < bounds.size(); ++part) {
    // The last range stays open: a voucher altered since the day's fingerprint still falls in one.
    const tally::AlterIDFilter range{
        bounds[part], part + 1 < bounds.size() ? std::optional<int64_t>(bounds[part + 1]) : std::nullopt};
    auto asked = Ask(tally, IsoDay(day), IsoDay(day), tally::FingerprintGrain::kDay, range);
    if (!asked) return asked.error();
    if (auto* cannot = std::get_if<FingerprintCheck>(&*asked))
      return std::optional<FingerprintCheck>(std::move(*cannot));
    const Periods& part_sums = std::get<Periods>(*asked);
    const auto found = part_sums.find(day);
    if (part_sums.size() != (found == part_sums.end() ? 0u : 1u)) {
      return std::optional<FingerprintCheck>(
          CannotCompare("Tally's fingerprint of part of " + IsoDay(day) + " names other days"));
    }
    Fingerprint ours;
    for (const auto& [guid, facts] : known.on_days) {
      if (facts.day == day && InRange(facts.alter_id, range)) ours.Add(facts);
    }
    if (!Agree(found == part_sums.end() ? Fingerprint{} : found->second, ours, numbers))
      units.push_back({day, range});
  }
  if (units.size() == before) {
    return std::optional<FingerprintCheck>(
        CannotCompare("the fingerprint of " + IsoDay(day) + " differs, but none of its parts does"));
  }
  return std::optional<FingerprintCheck>();
}

// The parts of the differing days to scan: a small day whole, a busy one by the ranges that differ.
// Nothing when every part was found, else why the check cannot go on.
Result<std::optional<FingerprintCheck>> ScanUnits(const FingerprintSource& tally,
                                                  const std::set<int32_t>& days, const Periods& tally_days,
                                                  const Spans& spans, const KeptFacts& known, bool numbers,
                                                  std::vector<ScanUnit>& units) {
  for (const int32_t day : days) {
    const auto theirs = tally_days.find(day);
    const auto span = spans.find(day);
    // GUID-less vouchers have no alteration ID the index knows: their day is scanned whole.
    if (theirs == tally_days.end() || span == spans.end() || theirs->second.count <= kVouchersPerScan ||
        known.unnamed.contains(day)) {
      units.push_back({day, std::nullopt});
      continue;
    }
    auto parts = DifferingParts(tally, day, span->second, known, numbers, units);
    if (!parts || *parts) return parts;
  }
  return std::optional<FingerprintCheck>();
}

}  // namespace

Result<FingerprintCheck> CheckFingerprints(const KeptIndex& kept, IndexChanges changes,
                                           const FingerprintSource& tally, const std::string& from,
                                           const std::string& to) {
  const auto from_iso = tally::RequestDateAsIso(from);
  const auto from_day = from_iso ? DayOf(*from_iso) : std::nullopt;
  if (!from_day) return CannotCompare("unreadable start date " + from);
  const bool numbers = kept.numbers_comparable;
  auto months = Ask(tally, from, to, tally::FingerprintGrain::kMonth);
  if (!months) return months.error();
  if (auto* cannot = std::get_if<FingerprintCheck>(&*months)) return std::move(*cannot);
  const Periods& tally_months = std::get<Periods>(*months);
  FingerprintCheck check;
  check.days = kept.days;
  // The kept sums with the run's own changes applied: only what they do not explain differs.
  if (!changes.empty()) {
    auto before = Read(kept, changes, {}, true);
    if (!before) return CannotCompare(before.error().Text());
    for (const auto& [guid, facts] : before->changed) Subtract(check.days, facts.day, One(facts));
    for (const auto& [guid, facts] : changes.set) Add(check.days, facts.day, One(facts));
  }
  check.changes = std::move(changes);
  const std::vector<int32_t> months_differing = Differing(tally_months, MonthsOf(check.days), numbers);
  check.months_differing = months_differing.size();
  Periods tally_days;
  Spans spans;
  std::set<int32_t> days;
  for (const int32_t month_end : months_differing) {
    auto asked = Ask(tally, MonthStart(month_end, *from_day), IsoDay(month_end),
                     tally::FingerprintGrain::kDay, std::nullopt, &spans);
    if (!asked) return asked.error();
    if (auto* cannot = std::get_if<FingerprintCheck>(&*asked)) return std::move(*cannot);
    Periods in_month;
    for (const auto& [day, sums] : check.days) {
      if (MonthEndOf(day) == month_end) in_month.emplace(day, sums);
    }
    const std::vector<int32_t> differing = Differing(std::get<Periods>(*asked), in_month, numbers);
    if (differing.empty()) {
      return CannotCompare("the fingerprint of the month ending " + IsoDay(month_end) +
                           " differs, but none of its days does");
    }
    days.insert(differing.begin(), differing.end());
    for (const auto& [day, sums] : std::get<Periods>(*asked)) tally_days.emplace(day, sums);
  }
  if (days.empty()) {
    check.compared = true;
    return check;
  }
  auto known = Read(kept, check.changes, days, false);
  if (!known) return CannotCompare(known.error().Text());
  std::vector<ScanUnit> units;
  auto unscannable = ScanUnits(tally, days, tally_days, spans, *known, numbers, units);
  if (!unscannable) return unscannable.error();
  if (*unscannable) return std::move(**unscannable);
  // Each part is reconciled as soon as it is read: only what differs outlives its scan.
  std::set<std::string, std::less<>> seen;
  for (const ScanUnit& unit : units) {
    DayScan scan;
    KeptFacts scanned;  // what the index knew of this part
    for (const auto& [guid, facts] : known->on_days) {
      if (facts.day == unit.day && InRange(facts.alter_id, unit.range)) scanned.on_days.emplace(guid, facts);
    }
    if (!unit.range) {
      scan.unnamed[unit.day];
      if (const auto found = known->unnamed.find(unit.day); found != known->unnamed.end()) {
        scanned.unnamed.insert(*found);
      }
    }
    bool unreadable = false;
    bool outside = false;
    auto read = tally.scan_day(IsoDay(unit.day), unit.range, [&](const tally::VoucherScanEntry& row) {
      const bool transaction = !row.is_cancelled && !tally::IsNonAccountingVoucherType(row.voucher_type);
      const auto facts = FactsOf(row, transaction);
      if (!facts) {
        unreadable = true;
        return;
      }
      if (facts->day != unit.day || !InRange(facts->alter_id, unit.range)) {
        outside = true;
        return;
      }
      if (row.tally_guid.empty()) {
        scan.unnamed[facts->day].Add(*facts);
        return;
      }
      scan.rows.insert_or_assign(std::string(row.tally_guid), *facts);
      if (transaction) {
        scan.probes.insert_or_assign(
            std::string(row.tally_guid),
            tally::VoucherAlterIDProbe{std::string(row.tally_guid), row.alter_id, "", std::string(row.date),
                                       std::string(row.voucher_number), std::string(row.voucher_type),
                                       false});
      }
    });
    if (!read) return read.error();
    if (!*read || unreadable)
      return CannotCompare("the scan of " + IsoDay(unit.day) + " held unreadable rows");
    // A Tally that ignored the range or the day: what it answered cannot stand for the part asked for.
    if (outside)
      return CannotCompare("the scan of " + IsoDay(unit.day) + " held vouchers it did not ask for");
    ++check.days_scanned;
    for (const auto& [guid, facts] : scan.rows) seen.insert(guid);
    Reconcile(scan, scanned, seen, check);
  }
  // A voucher gone from one part and found in another moved; only one found nowhere is deleted.
  std::erase_if(check.deleted, [&seen](const std::string& guid) { return seen.contains(guid); });
  // The sums as now changed must be what Tally counts, day by day and month by month.
  for (const int32_t day : days) {
    const auto tally_day = tally_days.find(day);
    const auto mine = check.days.find(day);
    const Fingerprint theirs = tally_day == tally_days.end() ? Fingerprint{} : tally_day->second;
    const Fingerprint ours = mine == check.days.end() ? Fingerprint{} : mine->second;
    if (Agree(theirs, ours, numbers)) continue;
    if (Agree(theirs, ours, false)) {
      // The day's vouchers are exactly the scan's, yet the number sums differ: Tally reads numbers
      // unlike this connector, and renumbering cannot be seen through them here.
      check.numbers_disagree = true;
      continue;
    }
    return CannotCompare("Tally's fingerprint of " + IsoDay(day) + " contradicts its scan of that day");
  }
  if (!Differing(tally_months, MonthsOf(check.days), numbers && !check.numbers_disagree).empty()) {
    return CannotCompare("Tally's month fingerprints contradict its day fingerprints");
  }
  check.compared = true;
  return check;
}

}  // namespace brenvault::sync
