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

// No scan reads more of one day than this many vouchers: a bigger part is cut first.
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

// A part of a period cut in two: Tally's fingerprint of the lower half, and the upper taken as the rest.
struct Halves {
  Fingerprint lower;
  Fingerprint upper;
};

// Asks Tally for the lower half (its one row keyed `key`, or nothing when the half holds no voucher)
// of a part whose fingerprint is `whole`. An answer naming any other period is one this check cannot
// use.
Result<std::variant<Halves, FingerprintCheck>> AskHalves(const FingerprintSource& tally,
                                                         const std::string& from, const std::string& to,
                                                         tally::FingerprintGrain grain,
                                                         const std::optional<tally::AlterIDFilter>& range,
                                                         int32_t key, const std::string& what,
                                                         const Fingerprint& whole) {
  auto asked = Ask(tally, from, to, grain, range);
  if (!asked) return asked.error();
  if (auto* cannot = std::get_if<FingerprintCheck>(&*asked)) {
    return std::variant<Halves, FingerprintCheck>(std::move(*cannot));
  }
  const Periods& rows = std::get<Periods>(*asked);
  const auto found = rows.find(key);
  if (rows.size() != (found == rows.end() ? 0u : 1u)) {
    return std::variant<Halves, FingerprintCheck>(
        CannotCompare("Tally's fingerprint of part of " + what + " names another period"));
  }
  Halves halves{found == rows.end() ? Fingerprint{} : found->second, whole};
  halves.upper.Subtract(halves.lower);
  return std::variant<Halves, FingerprintCheck>(halves);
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
  Known on_days;  // the vouchers `wanted` took, the run's changes applied
  // on_days by day: a busy company's scanned parts hold many vouchers, walked once, not per part
  std::map<int32_t, std::vector<const Known::value_type*>> by_day;
  // Without their GUIDs, every voucher of the differing days: what their halving needs. A busy
  // company's differing days hold most of its million vouchers; their GUIDs are read only for the
  // parts to scan.
  std::map<int32_t, std::vector<KnownVoucher>> day_vouchers;
  UnnamedVouchers unnamed;
};

// What the kept index (the run's changes applied) holds: of the vouchers `wanted` takes, by GUID
// (`on_days`); of the vouchers on `listed_days`, their facts alone (`day_vouchers`); the GUID-less
// sums of `days`; with `want_changed`, the changed vouchers' old facts.
Result<KeptFacts> Read(const KeptIndex& kept, const IndexChanges& run, const std::set<int32_t>& days,
                       bool want_changed, const std::function<bool(const KnownVoucher&)>& wanted = nullptr,
                       const std::set<int32_t>& listed_days = {}) {
  KeptFacts facts;
  UnnamedVouchers unnamed;
  const auto take = [&](std::string_view guid, const KnownVoucher& known) {
    if (wanted && wanted(known)) facts.on_days.emplace(guid, known);
    if (listed_days.contains(known.day)) facts.day_vouchers[known.day].push_back(known);
  };
  Status read = kept.for_each(
      [&](std::string_view guid, const KnownVoucher& known) {
        const bool touched = run.set.contains(guid) || run.removed.contains(guid);
        if (want_changed && touched) facts.changed.emplace(guid, known);
        if (!touched) take(guid, known);
      },
      unnamed);
  if (!read) return read.error().Wrap("the kept voucher day index does not read");
  for (const auto& [guid, known] : run.set) take(guid, known);
  for (const int32_t day : days) {
    if (const auto found = run.unnamed.find(day); found != run.unnamed.end()) {
      facts.unnamed[day] = found->second;
    } else if (const auto kept_day = unnamed.find(day); kept_day != unnamed.end()) {
      facts.unnamed[day] = kept_day->second;
    }
  }
  for (const auto& entry : facts.on_days) facts.by_day[entry.second.day].push_back(&entry);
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

// Finds the days of a differing month that differ, halving the month by dates (the lower half asked,
// the upper taken as the rest) down to a few days, which are asked day by day: a month with one
// changed day costs a few short answers, not a row for each of its days. Where both halves differ
// the changes are spread, and the span is asked day by day at once.
class MonthBisection {
 public:
  MonthBisection(const FingerprintSource& tally, int32_t month_end, const DaySums& ours, bool numbers,
                 std::set<int32_t>& days, Periods& tally_days, Spans& spans)
      : tally_(tally),
        month_end_(month_end),
        ours_(ours),
        numbers_(numbers),
        days_(days),
        tally_days_(tally_days),
        spans_(spans) {}

  Result<std::optional<FingerprintCheck>> Run(int32_t first, const Fingerprint& theirs) {
    return Narrow(first, month_end_, theirs);
  }

 private:
  static constexpr int32_t kDaysAskedAtOnce = 4;
  static constexpr int kHalvesPerMonth = 64;

  Fingerprint OursIn(int32_t first, int32_t last) const {
    Fingerprint sums;
    for (auto at = ours_.lower_bound(first); at != ours_.end() && at->first <= last; ++at)
      sums.Add(at->second);
    return sums;
  }

  Result<std::optional<FingerprintCheck>> Narrow(int32_t first, int32_t last, const Fingerprint& theirs) {
    if (Agree(theirs, OursIn(first, last), numbers_)) return std::optional<FingerprintCheck>();
    if (theirs.count < 0) {
      return std::optional<FingerprintCheck>(CannotCompare(
          "Tally's fingerprints of parts of the month ending " + IsoDay(month_end_) + " do not add up"));
    }
    if (last - first < kDaysAskedAtOnce) return DayByDay(first, last);
    if (++asked_ > kHalvesPerMonth) {
      return std::optional<FingerprintCheck>(CannotCompare(
          "the days of the month ending " + IsoDay(month_end_) + " that differ could not be narrowed"));
    }
    const int32_t middle = first + (last - first) / 2;
    auto asked = AskHalves(tally_, IsoDay(first), IsoDay(middle), tally::FingerprintGrain::kMonth,
                           std::nullopt, month_end_, "the month ending " + IsoDay(month_end_), theirs);
    if (!asked) return asked.error();
    if (auto* cannot = std::get_if<FingerprintCheck>(&*asked)) return std::optional(std::move(*cannot));
    const auto [theirs_lower, theirs_upper] = std::get<Halves>(*asked);
    const bool lower_differs = !Agree(theirs_lower, OursIn(first, middle), numbers_);
    const bool upper_differs = !Agree(theirs_upper, OursIn(middle + 1, last), numbers_);
    if (lower_differs && upper_differs) return DayByDay(first, last);
    if (lower_differs) return Narrow(first, middle, theirs_lower);
    if (upper_differs) return Narrow(middle + 1, last, theirs_upper);
    return std::optional<FingerprintCheck>(CannotCompare(
        "the fingerprint of the month ending " + IsoDay(month_end_) + " differs, but none of its days does"));
  }

  Result<std::optional<FingerprintCheck>> DayByDay(int32_t first, int32_t last) {
    auto asked =
        Ask(tally_, IsoDay(first), IsoDay(last), tally::FingerprintGrain::kDay, std::nullopt, &spans_);
    if (!asked) return asked.error();
    if (auto* cannot = std::get_if<FingerprintCheck>(&*asked))
      return std::optional<FingerprintCheck>(std::move(*cannot));
    const Periods& theirs = std::get<Periods>(*asked);
    Periods mine;
    for (auto at = ours_.lower_bound(first); at != ours_.end() && at->first <= last; ++at) mine.insert(*at);
    for (const auto& [day, sums] : theirs) {
      if (day < first || day > last) {
        return std::optional<FingerprintCheck>(
            CannotCompare("Tally's day fingerprints from " + IsoDay(first) + " name " + IsoDay(day)));
      }
    }
    const std::vector<int32_t> differing = Differing(theirs, mine, numbers_);
    if (differing.empty()) {
      return std::optional<FingerprintCheck>(CannotCompare("the fingerprint of the month ending " +
                                                           IsoDay(month_end_) +
                                                           " differs, but none of its days does"));
    }
    days_.insert(differing.begin(), differing.end());
    for (const auto& [day, sums] : theirs) tally_days_.emplace(day, sums);
    return std::optional<FingerprintCheck>();
  }

  const FingerprintSource& tally_;
  const int32_t month_end_;
  const DaySums& ours_;
  const bool numbers_;
  std::set<int32_t>& days_;
  Periods& tally_days_;
  Spans& spans_;
  int asked_ = 0;
};

// A part of a differing day to scan: all of it, or one range of its alteration IDs.
struct ScanUnit {
  int32_t day = 0;
  std::optional<tally::AlterIDFilter> range;
};

// A differing day is halved by alteration IDs, each half compared by its own fingerprint, until the
// parts that differ hold no more than this many vouchers: a deletion costs Tally a few kilobytes, not
// a scan of its day.
constexpr int64_t kVouchersPerPart = 16;
// Fingerprints of parts one day may cost before the check gives up on narrowing it: only a Tally whose
// parts do not add up to its day comes near it.
constexpr int kPartsPerDay = 256;

// Halves a differing day, asking Tally for the lower half of each part and taking the upper as the
// rest, and keeps the parts to scan: a small part that differs, a part where both halves differ (the
// changes are dense there, one scan is cheaper), or one whose vouchers differ only in their numbers (a
// renumbering touches most of them).
class DayBisection {
 public:
  DayBisection(const FingerprintSource& tally, int32_t day, std::pair<int64_t, int64_t> span,
               const KeptFacts& known, bool numbers, std::vector<ScanUnit>& units)
      : tally_(tally), day_(day), highest_(span.second), numbers_(numbers), units_(units) {
    if (const auto on_day = known.day_vouchers.find(day); on_day != known.day_vouchers.end()) {
      for (const KnownVoucher& facts : on_day->second) ours_.emplace_back(facts.alter_id, One(facts));
    }
    std::sort(ours_.begin(), ours_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    lowest_ = std::min(span.first, ours_.empty() ? span.first : ours_.front().first) - 1;
    for (const auto& [alter_id, sums] : ours_) highest_ = std::max(highest_, alter_id);
  }

  Result<std::optional<FingerprintCheck>> Run(const Fingerprint& theirs) {
    const size_t before = units_.size();
    // The last part stays open: a voucher altered since the day's fingerprint still falls in one.
    auto found = Descend(tally::AlterIDFilter{lowest_, std::nullopt}, theirs);
    if (!found || *found) return found;
    if (units_.size() == before) {
      return std::optional<FingerprintCheck>(
          CannotCompare("the fingerprint of " + IsoDay(day_) + " differs, but none of its parts does"));
    }
    return std::optional<FingerprintCheck>();
  }

 private:
  struct Ours {
    Fingerprint sums;
    std::vector<int64_t> ids;
  };

  Ours OursIn(const tally::AlterIDFilter& range) const {
    Ours ours;
    for (const auto& [alter_id, sums] : ours_) {
      if (!InRange(alter_id, range)) continue;
      ours.sums.Add(sums);
      ours.ids.push_back(alter_id);
    }
    return ours;
  }

  // Where to halve a part: at its middle known voucher, or, with too few known, its middle ID.
  std::optional<int64_t> Middle(const tally::AlterIDFilter& range, const std::vector<int64_t>& ids) const {
    const int64_t top = range.up_to.value_or(highest_);
    const int64_t middle = ids.size() >= 2 ? ids[ids.size() / 2 - 1] : range.above + (top - range.above) / 2;
    if (middle <= range.above || middle >= top) return std::nullopt;
    return middle;
  }

  Result<std::optional<FingerprintCheck>> Scan(const tally::AlterIDFilter& range, int64_t size) {
    if (size > kVouchersPerScan) {
      return std::optional<FingerprintCheck>(
          CannotCompare("a part of " + IsoDay(day_) + " that differs cannot be cut small enough to scan"));
    }
    units_.push_back({day_, range});
    return std::optional<FingerprintCheck>();
  }

  Result<std::optional<FingerprintCheck>> Descend(const tally::AlterIDFilter& range,
                                                  const Fingerprint& theirs) {
    const Ours ours = OursIn(range);
    if (Agree(theirs, ours.sums, numbers_)) return std::optional<FingerprintCheck>();
    if (theirs.count < 0) {
      return std::optional<FingerprintCheck>(
          CannotCompare("Tally's fingerprints of parts of " + IsoDay(day_) + " do not add up to the day's"));
    }
    const int64_t size = std::max(theirs.count, ours.sums.count);
    const bool only_numbers = Agree(theirs, ours.sums, false);
    const auto middle = Middle(range, ours.ids);
    if (size <= kVouchersPerPart || (only_numbers && size <= kVouchersPerScan) || !middle) {
      return Scan(range, size);
    }
    if (++asked_ > kPartsPerDay) {
      return std::optional<FingerprintCheck>(
          CannotCompare("the parts of " + IsoDay(day_) + " that differ could not be narrowed"));
    }
    const tally::AlterIDFilter lower{range.above, *middle};
    const tally::AlterIDFilter upper{*middle, range.up_to};
    auto asked = AskHalves(tally_, IsoDay(day_), IsoDay(day_), tally::FingerprintGrain::kDay, lower, day_,
                           IsoDay(day_), theirs);
    if (!asked) return asked.error();
    if (auto* cannot = std::get_if<FingerprintCheck>(&*asked)) return std::optional(std::move(*cannot));
    const auto [theirs_lower, theirs_upper] = std::get<Halves>(*asked);
    const bool lower_differs = !Agree(theirs_lower, OursIn(lower).sums, numbers_);
    const bool upper_differs = !Agree(theirs_upper, OursIn(upper).sums, numbers_);
    if (lower_differs && upper_differs && size <= kVouchersPerScan) return Scan(range, size);
    if (lower_differs) {
      auto found_lower = Descend(lower, theirs_lower);
      if (!found_lower || *found_lower) return found_lower;
    }
    if (upper_differs) return Descend(upper, theirs_upper);
    return std::optional<FingerprintCheck>();
  }

  const FingerprintSource& tally_;
  const int32_t day_;
  int64_t lowest_ = 0;
  int64_t highest_;
  const bool numbers_;
  std::vector<ScanUnit>& units_;
  std::vector<std::pair<int64_t, Fingerprint>> ours_;  // each known voucher's ID and sums
  int asked_ = 0;
};

// The parts of the differing days to scan. Nothing when every part was found, else why the check
// cannot go on.
Result<std::optional<FingerprintCheck>> ScanUnits(const FingerprintSource& tally,
                                                  const std::set<int32_t>& days, const Periods& tally_days,
                                                  const Spans& spans, const KeptFacts& known, bool numbers,
                                                  std::vector<ScanUnit>& units) {
  for (const int32_t day : days) {
    const auto theirs = tally_days.find(day);
    const auto span = spans.find(day);
    // GUID-less vouchers have no alteration ID the index knows: their day is scanned whole.
    if (theirs == tally_days.end() || span == spans.end() || theirs->second.count <= kVouchersPerPart ||
        known.unnamed.contains(day)) {
      units.push_back({day, std::nullopt});
      continue;
    }
    auto parts = DayBisection(tally, day, span->second, known, numbers, units).Run(theirs->second);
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
    const int32_t first = DayOf(MonthStart(month_end, *from_day)).value_or(month_end);
    const auto theirs = tally_months.find(month_end);
    MonthBisection month(tally, month_end, check.days, numbers, days, tally_days, spans);
    auto found = month.Run(first, theirs == tally_months.end() ? Fingerprint{} : theirs->second);
    if (!found) return found.error();
    if (*found) return std::move(**found);
  }
  if (days.empty()) {
    check.compared = true;
    return check;
  }
  auto listed = Read(kept, check.changes, days, false, nullptr, days);
  if (!listed) return CannotCompare(listed.error().Text());
  std::vector<ScanUnit> units;
  auto unscannable = ScanUnits(tally, days, tally_days, spans, *listed, numbers, units);
  if (!unscannable) return unscannable.error();
  if (*unscannable) return std::move(**unscannable);
  listed->day_vouchers.clear();
  // The GUIDs only of what the scans will read.
  std::map<int32_t, std::vector<std::optional<tally::AlterIDFilter>>> parts;
  for (const ScanUnit& unit : units) parts[unit.day].push_back(unit.range);
  std::set<int32_t> unit_days;
  for (const auto& [day, ranges] : parts) unit_days.insert(day);
  auto known = Read(kept, check.changes, unit_days, false, [&parts](const KnownVoucher& facts) {
    const auto on_day = parts.find(facts.day);
    if (on_day == parts.end()) return false;
    return std::any_of(on_day->second.begin(), on_day->second.end(),
                       [&facts](const auto& range) { return InRange(facts.alter_id, range); });
  });
  if (!known) return CannotCompare(known.error().Text());
  // Each part is reconciled as soon as it is read: only what differs outlives its scan.
  std::set<std::string, std::less<>> seen;
  for (const ScanUnit& unit : units) {
    DayScan scan;
    KeptFacts scanned;  // what the index knew of this part
    if (const auto on_day = known->by_day.find(unit.day); on_day != known->by_day.end()) {
      for (const auto* entry : on_day->second) {
        if (InRange(entry->second.alter_id, unit.range)) scanned.on_days.insert(*entry);
      }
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
