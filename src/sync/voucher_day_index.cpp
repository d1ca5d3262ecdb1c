/*
 * Turns voucher rows into day numbers and per-day sums, and keeps them on disk between runs. Rows
 * gathered through Builder become a GUID-sorted index in memory, while IndexWriter writes lines as
 * vouchers pass, without sorting. VoucherDayStore spreads a company's index over three files: .tsv
 * holds the vouchers, .journal the changes laid over them and .days the sums. Set and Keep remove
 * .days before they replace the other two and write it back last, so its presence marks a finished
 * index. Get reads .days alone; the other two are read when the kept index's for_each is called.
 */
#include "sync/voucher_day_index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <numeric>

#include "core/text.h"
#include "platform/files.h"
#include "sync/state_lines.h"
#include "tally/values.h"

namespace brenvault::sync {

// Takes the fixed ten-character form apart by position, then counts days: "2024-03-01" gives
// 19783.
std::optional<int32_t> DayOf(std::string_view iso_date) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (iso_date.size() != 10 || iso_date[4] != '-' || iso_date[7] != '-') return std::nullopt;
  const char* text = iso_date.data();
  // Each parse must stop exactly at its field's end, so "2024-1a-05" is refused: the month stops
  // at the "a".
  if (std::from_chars(text, text + 4, year).ptr != text + 4 ||
      std::from_chars(text + 5, text + 7, month).ptr != text + 7 ||
      std::from_chars(text + 8, text + 10, day).ptr != text + 10) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  // Numbers that parse may still name no day, such as 2024-02-30; converting that would quietly
  // give another date.
  if (!date.ok()) return std::nullopt;
  return static_cast<int32_t>(std::chrono::sys_days(date).time_since_epoch().count());
}

// The inverse of DayOf for four-digit years, zero-padded: 19783 gives "2024-03-01".
std::string IsoDay(int32_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
  char text[16];
  static_cast<void>(std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())));
  return text;
}

// The calendar type works out the month's length, leap years included: 19783 (2024-03-01) gives
// 19813 (2024-03-31).
int32_t MonthEndOf(int32_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
  const std::chrono::year_month_day_last last{date.year(), std::chrono::month_day_last{date.month()}};
  return static_cast<int32_t>(std::chrono::sys_days(last).time_since_epoch().count());
}

std::optional<KnownVoucher> FactsOf(const tally::VoucherScanEntry& row, bool transaction) {
  const auto day = DayOf(row.date);
  if (!day) return std::nullopt;
  return KnownVoucher{*day, row.alter_id, tally::VoucherNumberValue(row.voucher_number), transaction};
}

// A voucher without a GUID cannot be found again later, so it survives only as part of its day's
// sums. Repeats of such a voucher are not noticed: each call counts.
void VoucherDayIndex::Builder::Add(std::string_view guid, const KnownVoucher& facts) {
  if (guid.empty()) {
    unnamed_[facts.day].Add(facts);
    return;
  }
  // All GUIDs share one string, and ends_ holds offsets because appending may move the text. After
  // "ab" and "cde" ends_ is 2 and 5, so the second GUID runs from 2 to 5.
  text_.append(guid);
  ends_.push_back(text_.size());
  facts_.push_back(facts);
}

// Sorts positions rather than rows, then fills guids_ and facts_ in step: Find and facts() rely on
// entry i of one belonging to entry i of the other. Consumes the builder and leaves
// numbers_comparable at its default.
VoucherDayIndex VoucherDayIndex::Builder::Build() && {
  const auto text_of = [this](size_t i) {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  };
  std::vector<size_t> order(ends_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so of a GUID given twice the later one comes last and is the one kept.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return text_of(a) < text_of(b); });
  GUIDSet::Builder guids;
  VoucherDayIndex index;
  for (size_t k = 0; k < order.size(); ++k) {
    // Skips an entry when the next one has the same GUID. Rows B, A, A sort to positions 1, 2, 0;
    // position 1 is skipped, and the later A and B stay.
    if (k + 1 < order.size() && text_of(order[k]) == text_of(order[k + 1])) continue;
    guids.Add(text_of(order[k]));
    index.facts_.push_back(facts_[order[k]]);
  }
  index.guids_ = std::move(guids).Build();
  index.unnamed_ = std::move(unnamed_);
  return index;
}

// A binary search for the first GUID not below the one asked for, which works because Build adds
// them in ascending order. The pointer leads into this index's own facts and is good only while
// the index lives unchanged.
const KnownVoucher* VoucherDayIndex::Find(std::string_view guid) const {
  size_t low = 0;
  size_t high = guids_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (guids_[middle] < guid) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // low equals the size when every GUID is smaller or the index is empty, so the bound is tested
  // before the entry is read.
  return low < guids_.size() && guids_[low] == guid ? &facts_[low] : nullptr;
}

GUIDSet VoucherDayIndex::Transactions() const {
  GUIDSet::Builder builder;
  for (size_t i = 0; i < size(); ++i) {
    if (facts_[i].transaction) builder.Add(guids_[i]);
  }
  return std::move(builder).Build();
}

// Set and Remove each clear the other's entry, so a GUID is never both set and removed.
// FingerprintsOf and the journal's readers depend on that.
void IndexChanges::Set(std::string_view guid, const KnownVoucher& facts) {
  removed.erase(std::string(guid));
  set.insert_or_assign(std::string(guid), facts);
}

// The removal is recorded even when the GUID was in set, because the index underneath may hold it
// as well.
void IndexChanges::Remove(std::string_view guid) {
  set.erase(std::string(guid));
  removed.emplace(guid);
}

void IndexChanges::Merge(const IndexChanges& later) {
  for (const std::string& guid : later.removed) Remove(guid);
  for (const auto& [guid, facts] : later.set) Set(guid, facts);
  // A recount replaces the day's earlier sums instead of adding to them. A count of 0 is kept too:
  // it is what says that the day's older GUID-less vouchers are gone.
  for (const auto& [day, sums] : later.unnamed) unnamed[day] = sums;
}

namespace {

// Leaves out empty parts, so a day without vouchers has no key at all and two sets of sums can be
// compared key by key.
void AddTo(DaySums& sums, int32_t key, const Fingerprint& part) {
  if (part.count != 0) sums[key].Add(part);
}

}  // namespace

// Counts each voucher once, with its newest facts. One that moved from day 100 to day 101 is
// skipped where the index has it and added from changes.set, so day 100 loses it and day 101 gains
// it.
DaySums FingerprintsOf(const VoucherDayIndex& index, const IndexChanges& changes,
                       tally::FingerprintGrain grain) {
  DaySums days;
  for (size_t i = 0; i < index.size(); ++i) {
    const std::string_view guid = index.guid(i);
    if (changes.removed.contains(guid) || changes.set.contains(guid)) continue;
    days[index.facts(i).day].Add(index.facts(i));
  }
  for (const auto& [guid, facts] : changes.set) days[facts.day].Add(facts);
  // The index's GUID-less sums count only for days the changes did not recount; otherwise such a
  // day would be counted twice.
  for (const auto& [day, sums] : index.unnamed()) {
    if (!changes.unnamed.contains(day)) AddTo(days, day, sums);
  }
  for (const auto& [day, sums] : changes.unnamed) AddTo(days, day, sums);
  // Months are gathered from the finished days, so both grains come from the same vouchers.
  return grain == tally::FingerprintGrain::kMonth ? MonthsOf(days) : days;
}

// Days 19783 and 19790 both fall in March 2024, so their sums add up under 19813.
DaySums MonthsOf(const DaySums& days) {
  DaySums months;
  for (const auto& [day, sums] : days) AddTo(months, MonthEndOf(day), sums);
  return months;
}

KeptIndex KeptFrom(const std::shared_ptr<const VoucherDayIndex>& index) {
  KeptIndex kept;
  kept.days = FingerprintsOf(*index, {}, tally::FingerprintGrain::kDay);
  kept.numbers_comparable = index->numbers_comparable;
  // The closure shares ownership of the index, so the kept index stays usable after the caller
  // lets go of its pointer.
  kept.for_each = [index](const KeptIndex::Visit& visit, UnnamedVouchers& unnamed) -> Status {
    for (size_t i = 0; i < index->size(); ++i) visit(index->guid(i), index->facts(i));
    unnamed = index->unnamed();
    return Ok();
  };
  return kept;
}

namespace {

// No header is the start of another, so one kind of file is never read as another kind.
constexpr std::string_view kEntriesHeader = "brenvault voucher days 1";
constexpr std::string_view kSumsHeader = "brenvault voucher day sums 1";
constexpr std::string_view kJournalHeader = "brenvault voucher day changes 1";
// A day's GUID-less vouchers: "#unnamed<TAB>day<TAB>count<TAB>alteration IDs<TAB>numbers".
constexpr std::string_view kUnnamed = "#unnamed\t";
// A million vouchers take about 60 MB; a file many times that is not one this store wrote.
constexpr uint64_t kMaxFileBytes = uint64_t{2} << 30;
// Past this many changes the journal is folded into the entries file.
constexpr size_t kJournalFold = 20000;

// Takes the number at the front of the line and moves past its tab. "5\t7" yields 5 and leaves
// "7"; the last field leaves the line empty, which the callers test to refuse surplus fields. An
// empty field or one with stray characters, such as "12x", is refused.
template <typename Number>
bool ReadNumber(std::string_view& line, Number& value) {
  const size_t tab = line.find('\t');
  const std::string_view field = line.substr(0, tab);
  if (field.empty() ||
      std::from_chars(field.data(), field.data() + field.size(), value).ptr != field.data() + field.size()) {
    return false;
  }
  line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  return true;
}

// For a field that must have something after it: a missing tab or an empty field is refused.
// "R\tabc" yields "R" and leaves "abc".
bool ReadField(std::string_view& line, std::string_view& field) {
  const size_t tab = line.find('\t');
  if (tab == 0 || tab == std::string_view::npos) return false;
  field = line.substr(0, tab);
  line.remove_prefix(tab + 1);
  return true;
}

// The field order must match FactsText. On false, facts may be partly filled and must not be used.
bool ReadFacts(std::string_view line, KnownVoucher& facts) {
  int transaction = 0;
  if (!ReadNumber(line, facts.day) || !ReadNumber(line, facts.alter_id) || !ReadNumber(line, facts.number) ||
      !ReadNumber(line, transaction) || !line.empty() || transaction < 0 || transaction > 1) {
    return false;
  }
  facts.transaction = transaction == 1;
  return true;
}

// A count of 0 is accepted here because the journal uses it for a day whose GUID-less vouchers are
// gone; EntryLine refuses it for itself.
bool ReadSums(std::string_view line, int32_t& day, Fingerprint& sums) {
  return ReadNumber(line, day) && ReadNumber(line, sums.count) && ReadNumber(line, sums.alter_id_sum) &&
         ReadNumber(line, sums.number_sum) && line.empty() && sums.count >= 0;
}

// Day 19783, alteration ID 42, number 7 and a transaction become the fields 19783, 42, 7 and 1. A
// change here needs the same change in ReadFacts, and files already kept would no longer read.
std::string FactsText(const KnownVoucher& facts) {
  return std::to_string(facts.day) + '\t' + std::to_string(facts.alter_id) + '\t' +
         std::to_string(facts.number) + (facts.transaction ? "\t1\n" : "\t0\n");
}

std::string SumsText(int32_t day, const Fingerprint& sums) {
  return std::to_string(day) + '\t' + std::to_string(sums.count) + '\t' + std::to_string(sums.alter_id_sum) +
         '\t' + std::to_string(sums.number_sum) + '\n';
}

// Each line after the header; false when a line does not end (a cut-off file) or `line` refuses one.
bool ForEachLine(std::string_view text, std::string_view header, std::string_view& first_line,
                 const std::function<bool(std::string_view)>& line) {
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos || !text.starts_with(header)) return false;
  // What follows the header on its line goes back to the caller: " numbers=no" from a sums file,
  // nothing from a plain header. It is a view into text and lives no longer than that does.
  first_line = text.substr(header.size(), first_end - header.size());
  for (size_t at = first_end + 1; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos || !line(text.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// One line of an entries file after its header: a voucher to `visit`, or a day's GUID-less sums.
bool EntryLine(std::string_view line, const KeptIndex::Visit& visit, UnnamedVouchers& unnamed) {
  // The mark includes its tab, so a GUID that merely begins with "#unnamed", such as "#unnamed-7",
  // still reads as a voucher.
  if (line.starts_with(kUnnamed)) {
    line.remove_prefix(kUnnamed.size());
    int32_t day = 0;
    Fingerprint sums;
    if (!ReadSums(line, day, sums) || sums.count == 0) return false;
    unnamed[day] = sums;
    return true;
  }
  std::string_view guid;
  KnownVoucher facts;
  // The visit happens before later lines are checked, so a caller must discard what it gathered
  // when the file turns out not to read.
  if (!ReadField(line, guid) || !ReadFacts(line, facts)) return false;
  visit(guid, facts);
  return true;
}

// Every line of a file after its header line, read a piece at a time: a million entries' text never
// sits in memory at once. False when the header is not `header`, a line does not read, or the last
// line has no end (a file cut off).
Result<bool> ForEachFileLine(const std::string& path, uint64_t max_bytes, std::string_view header,
                             const std::function<bool(std::string_view)>& line) {
  bool first = true;
  bool ended = true;
  auto read = ForEachStateLine(
      path, max_bytes,
      [&](std::string_view text) {
        const bool good = first ? text.starts_with(header) : line(text);
        first = false;
        return good;
      },
      ended);
  if (!read) return read.error();
  // An error means the file could not be read; false means its content is wrong. first is still
  // true when no line came at all, so an empty file is refused too.
  return *read && !first && ended;
}

}  // namespace

namespace {

std::string SumsFileText(const DaySums& days, bool numbers_comparable) {
  std::string text(kSumsHeader);
  text += numbers_comparable ? " numbers=yes\n" : " numbers=no\n";
  for (const auto& [day, sums] : days) {
    // Days with nothing left are dropped. A negative count, which subtracting can produce, must
    // not be written either: ReadSums would refuse it and with it the whole file.
    if (sums.count > 0) text += SumsText(day, sums);
  }
  return text;
}

}  // namespace

IndexWriter::IndexWriter() : text_(kEntriesHeader) { text_ += '\n'; }

IndexWriter::IndexWriter(platform::ReplacingFile file) : IndexWriter() { file_ = std::move(file); }

void IndexWriter::Spill() {
  if (!file_ || text_.size() < kSpillBytes) return;
  // After a failed write the text is still dropped, so memory stays bounded for the rest of the
  // pass. Only the first error is kept, and Commit reports it.
  if (!write_failed_) {
    if (Status written = file_->Write(text_); !written) write_failed_ = written.error();
  }
  text_.clear();
}

// There is no check for repeats: a GUID added twice would be written twice and counted twice in
// days_. GUID-less vouchers wait in unnamed_, since their sums are complete only at the end.
void IndexWriter::Add(std::string_view guid, const KnownVoucher& facts) {
  if (guid.empty()) {
    unnamed_[facts.day].Add(facts);
  } else {
    // Once false it stays false: a single GUID with a separator in it spoils the whole file, and
    // Finish or Commit then refuses it.
    writable_ = writable_ && guid.find_first_of("\t\n\r") == std::string_view::npos;
    text_.append(guid);
    text_ += '\t' + FactsText(facts);
    Spill();
  }
  days_[facts.day].Add(facts);
}

void IndexWriter::AddUnnamed(int32_t day, const Fingerprint& sums) {
  // A line with a count of 0 would make EntryLine refuse the file.
  if (sums.count == 0) return;
  unnamed_[day].Add(sums);
  days_[day].Add(sums);
}

bool IndexWriter::Finish(std::string& text) && {
  for (const auto& [day, sums] : unnamed_) text_ += std::string(kUnnamed) + SumsText(day, sums);
  text = std::move(text_);
  // A writer with a file is refused because part of its text may already have gone there, leaving
  // this text incomplete.
  return writable_ && !file_;
}

// Every check comes before file_->Commit, so a bad GUID or a failed write never puts an incomplete
// file in place.
Status IndexWriter::Commit() && {
  if (!file_) return Error("the voucher index has no file to keep");
  if (!writable_) return Error("a voucher GUID holds a tab or a line break");
  if (write_failed_) return *write_failed_;
  for (const auto& [day, sums] : unnamed_) text_ += std::string(kUnnamed) + SumsText(day, sums);
  if (Status written = file_->Write(text_); !written) return written;
  text_.clear();
  return file_->Commit();
}

namespace {

std::string EntriesText(const VoucherDayIndex& index) {
  std::string text(kEntriesHeader);
  text += '\n';
  // 64 bytes a voucher is an estimate that saves repeated growth; longer lines merely make the
  // string grow again.
  text.reserve(index.size() * 64);
  for (size_t i = 0; i < index.size(); ++i) {
    text.append(index.guid(i));
    text += '\t' + FactsText(index.facts(i));
  }
  for (const auto& [day, sums] : index.unnamed()) text += std::string(kUnnamed) + SumsText(day, sums);
  return text;
}

// A tab would end the GUID field early and a line break would cut the entry in two, so neither
// could be read back.
bool Writable(std::string_view guid) { return guid.find_first_of("\t\n\r") == std::string_view::npos; }

}  // namespace

VoucherDayStore::VoucherDayStore(std::string data_dir, const Logger& logger)
    : folder_(std::move(data_dir) + "/voucher_days"),
      logger_(logger.With({{"component", "VoucherDayStore"}})) {}

std::string VoucherDayStore::PathOf(const std::string& company_id, const char* extension) const {
  // Company IDs come from the cloud: as hex they can name no other file.
  return folder_ + "/" + LowerHex(company_id) + extension;
}

// Tells only that the sums file exists; Get may still return nothing when its content does not
// read.
bool VoucherDayStore::Has(const std::string& company_id) {
  return platform::PathExists(PathOf(company_id, ".days"));
}

// Reads just the sums. A file that is missing or does not read gives nothing, and days already
// taken from a bad file are dropped with it.
std::optional<KeptIndex> VoucherDayStore::Get(const std::string& company_id) {
  const std::string path = PathOf(company_id, ".days");
  if (!platform::PathExists(path)) return std::nullopt;
  auto text = platform::ReadStateFile(path, kMaxFileBytes);
  KeptIndex kept;
  std::string_view flags;
  const bool read = text && ForEachLine(*text, kSumsHeader, flags, [&kept](std::string_view line) {
                      int32_t day = 0;
                      Fingerprint sums;
                      if (!ReadSums(line, day, sums)) return false;
                      kept.days[day] = sums;
                      return true;
                    });
  if (!read) {
    logger_.Warn("Voucher day sums do not read; the next run scans every voucher",
                 {{"path", path},
                  {"error", text ? std::string("not a file this connector wrote") : text.error().Text()}});
    return std::nullopt;
  }
  // Anything but an explicit " numbers=no" counts as comparable, a header without the flag
  // included.
  kept.numbers_comparable = flags != " numbers=no";
  // A copy of the store (its folder and logger): the kept index may outlive this object.
  kept.for_each = [store = *this, company_id](const KeptIndex::Visit& visit, UnnamedVouchers& unnamed) {
    return store.ForEachKept(company_id, visit, unnamed);
  };
  return kept;
}

// Replays the lines through Set and Remove, as the runs made the changes. A missing journal is
// normal after a whole index was stored and gives no changes; an unreadable one is an error, since
// leaving it out would bring back outdated facts.
Result<IndexChanges> VoucherDayStore::ReadJournal(const std::string& company_id) const {
  IndexChanges changes;
  const std::string path = PathOf(company_id, ".journal");
  if (!platform::PathExists(path)) return changes;
  auto text = platform::ReadStateFile(path, kMaxFileBytes);
  if (!text) return text.error();
  std::string_view rest;
  const bool read = ForEachLine(*text, kJournalHeader, rest, [&changes](std::string_view line) {
    std::string_view kind;
    if (!ReadField(line, kind)) return false;
    if (kind == "U") {
      int32_t day = 0;
      Fingerprint sums;
      if (!ReadSums(line, day, sums)) return false;
      changes.unnamed[day] = sums;
      return true;
    }
    if (kind == "R") {
      // The rest of a removal line is the GUID itself, with no tab after it.
      if (line.empty()) return false;
      changes.Remove(line);
      return true;
    }
    std::string_view guid;
    KnownVoucher facts;
    if (kind != "S" || !ReadField(line, guid) || !ReadFacts(line, facts)) return false;
    changes.Set(guid, facts);
    return true;
  });
  if (!read) return Error(path + " is not a journal this connector wrote", ErrorCode::kInvalidInput);
  return changes;
}

// Lays the journal over the .tsv while streaming it: lines the journal changes or removes are held
// back, then its own entries are visited, so each voucher comes once with its newest facts.
// unnamed should be empty on entry, as it is added to and not cleared. Visits may already have
// happened when an error is returned.
Status VoucherDayStore::ForEachKept(const std::string& company_id, const KeptIndex::Visit& visit,
                                    UnnamedVouchers& unnamed) const {
  auto journal = ReadJournal(company_id);
  if (!journal) return journal.error();
  const std::string path = PathOf(company_id, ".tsv");
  const KeptIndex::Visit unchanged = [&](std::string_view guid, const KnownVoucher& facts) {
    if (!journal->removed.contains(guid) && !journal->set.contains(guid)) visit(guid, facts);
  };
  auto read = ForEachFileLine(path, kMaxFileBytes, kEntriesHeader,
                              [&](std::string_view line) { return EntryLine(line, unchanged, unnamed); });
  if (!read) return read.error();
  if (!*read) return Error(path + " is not an index this connector wrote", ErrorCode::kInvalidInput);
  for (const auto& [guid, facts] : journal->set) visit(guid, facts);
  for (const auto& [day, sums] : journal->unnamed) {
    // A recounted sum of 0 takes the day away instead of storing an empty entry.
    if (sums.count == 0) {
      unnamed.erase(day);
    } else {
      unnamed[day] = sums;
    }
  }
  return Ok();
}

// Goes through an in-memory IndexWriter, so an index from Builder and a streamed one end up in the
// same format and with the same checks.
Status VoucherDayStore::Set(const std::string& company_id, const VoucherDayIndex& index) {
  IndexWriter written;
  for (size_t i = 0; i < index.size(); ++i) written.Add(index.guid(i), index.facts(i));
  for (const auto& [day, sums] : index.unnamed()) written.AddUnnamed(day, sums);
  return Set(company_id, std::move(written), index.numbers_comparable);
}

// One writer per company at a time: the cleanup below removes every file with the temporary
// prefix, another open writer's as well. The prefix goes on past ".tsv", so the kept files do not
// match it.
IndexWriter VoucherDayStore::Writer(const std::string& company_id) {
  if (!platform::MakeDirectories(folder_, platform::FileAccess::kShared)) return IndexWriter();
  // A writer a crash left behind is tens of megabytes nothing will ever read.
  const std::string stale = LowerHex(company_id) + ".tsv.tmp-";
  if (auto entries = platform::ListFolder(folder_)) {
    for (const auto& entry : *entries) {
      if (!entry.is_folder && entry.name.starts_with(stale))
        (void)platform::RemoveFile(folder_ + "/" + entry.name);
    }
  }
  auto file = platform::ReplacingFile::Begin(PathOf(company_id, ".tsv"), platform::FileAccess::kShared);
  if (!file) return IndexWriter();
  return IndexWriter(std::move(*file));
}

Status VoucherDayStore::Set(const std::string& company_id, IndexWriter written, bool numbers_comparable) {
  // Copied first, because finishing or moving the writer below gives up its contents.
  const DaySums days = written.days();
  std::string text;
  std::optional<IndexWriter> streamed;
  if (written.has_file()) {
    streamed.emplace(std::move(written));
  } else if (!std::move(written).Finish(text)) {
    return Error("a voucher GUID holds a tab or a line break");
  }
  if (Status made = platform::MakeDirectories(folder_, platform::FileAccess::kShared); !made) return made;
  // The sums go last and the journal first: a crash in between leaves no sums, which reads as no
  // index (a whole scan next time), never as deletions nobody saw.
  (void)platform::RemoveFile(PathOf(company_id, ".days"));
  (void)platform::RemoveFile(PathOf(company_id, ".journal"));
  if (Status stored = streamed ? std::move(*streamed).Commit()
                               : platform::ReplaceFileAtomically(PathOf(company_id, ".tsv"), text,
                                                                 platform::FileAccess::kShared);
      !stored) {
    // .days is already removed at this point, so a failure leaves the company with no index and
    // Get returns nothing.
    return stored;
  }
  // Frees the entries' text before the sums' text is built; clear alone would keep the memory.
  text.clear();
  text.shrink_to_fit();
  return platform::ReplaceFileAtomically(PathOf(company_id, ".days"), SumsFileText(days, numbers_comparable),
                                         platform::FileAccess::kShared);
}

// days is stored as given and not worked out from the changes, so the caller must pass sums that
// already include them.
Status VoucherDayStore::Keep(const std::string& company_id, const IndexChanges& changes, const DaySums& days,
                             bool numbers_comparable) {
  // Checked before anything on disk changes, so a refused GUID leaves the kept index as it was.
  for (const auto& [guid, facts] : changes.set) {
    if (!Writable(guid)) return Error("a voucher GUID holds a tab or a line break: " + guid);
  }
  auto journal = ReadJournal(company_id);
  if (!journal) return journal.error();
  // The merged journal holds the changes since the .tsv was written. If it had G as set and this
  // run removed G, only the removal remains.
  journal->Merge(changes);
  // Without its sums the index reads as none: a crash here costs a whole scan, never a deletion.
  (void)platform::RemoveFile(PathOf(company_id, ".days"));
  if (journal->set.size() + journal->removed.size() > kJournalFold) {
    VoucherDayIndex::Builder builder;
    UnnamedVouchers unnamed;
    if (Status read = ForEachKept(
            company_id,
            [&builder](std::string_view guid, const KnownVoucher& facts) { builder.Add(guid, facts); },
            unnamed);
        !read) {
      return read;
    }
    VoucherDayIndex folded = std::move(builder).Build();
    folded.set_unnamed(std::move(unnamed));
    folded.numbers_comparable = numbers_comparable;
    if (Status written = platform::ReplaceFileAtomically(PathOf(company_id, ".tsv"), EntriesText(folded),
                                                         platform::FileAccess::kShared);
        !written) {
      return written;
    }
    (void)platform::RemoveFile(PathOf(company_id, ".journal"));
  } else {
    // The order of the R, S and U lines does not matter when they are read back, because a GUID
    // stands in only one of the first two groups.
    std::string text(kJournalHeader);
    text += '\n';
    for (const std::string& guid : journal->removed) text += "R\t" + guid + '\n';
    for (const auto& [guid, facts] : journal->set) text += "S\t" + guid + '\t' + FactsText(facts);
    for (const auto& [day, sums] : journal->unnamed) text += "U\t" + SumsText(day, sums);
    if (Status written = platform::ReplaceFileAtomically(PathOf(company_id, ".journal"), text,
                                                         platform::FileAccess::kShared);
        !written) {
      return written;
    }
  }
  // Written last: from here on Get finds the index again.
  return platform::ReplaceFileAtomically(PathOf(company_id, ".days"), SumsFileText(days, numbers_comparable),
                                         platform::FileAccess::kShared);
}

// The sums go first, so stopping after any of the three removals already reads as no index. Files
// that do not exist are no concern, as the results are ignored.
void VoucherDayStore::Forget(const std::string& company_id) {
  (void)platform::RemoveFile(PathOf(company_id, ".days"));
  (void)platform::RemoveFile(PathOf(company_id, ".journal"));
  (void)platform::RemoveFile(PathOf(company_id, ".tsv"));
}

}  // namespace brenvault::sync
