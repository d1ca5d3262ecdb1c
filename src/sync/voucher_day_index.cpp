#include "sync/voucher_day_index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <numeric>

#include "platform/files.h"
#include "tally/values.h"

namespace brenvault::sync {

std::optional<int32_t> DayOf(std::string_view iso_date) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (iso_date.size() != 10 || iso_date[4] != '-' || iso_date[7] != '-') return std::nullopt;
  const char* text = iso_date.data();
  if (std::from_chars(text, text + 4, year).ptr != text + 4 ||
      std::from_chars(text + 5, text + 7, month).ptr != text + 7 ||
      std::from_chars(text + 8, text + 10, day).ptr != text + 10) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return static_cast<int32_t>(std::chrono::sys_days(date).time_since_epoch().count());
}

std::string IsoDay(int32_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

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

void VoucherDayIndex::Builder::Add(std::string_view guid, const KnownVoucher& facts) {
  if (guid.empty()) {
    unnamed_[facts.day].Add(facts);
    return;
  }
  text_.append(guid);
  ends_.push_back(text_.size());
  facts_.push_back(facts);
}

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
    if (k + 1 < order.size() && text_of(order[k]) == text_of(order[k + 1])) continue;
    guids.Add(text_of(order[k]));
    index.facts_.push_back(facts_[order[k]]);
  }
  index.guids_ = std::move(guids).Build();
  index.unnamed_ = std::move(unnamed_);
  return index;
}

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
  return low < guids_.size() && guids_[low] == guid ? &facts_[low] : nullptr;
}

GUIDSet VoucherDayIndex::Transactions() const {
  GUIDSet::Builder builder;
  for (size_t i = 0; i < size(); ++i) {
    if (facts_[i].transaction) builder.Add(guids_[i]);
  }
  return std::move(builder).Build();
}

void IndexChanges::Set(std::string_view guid, const KnownVoucher& facts) {
  removed.erase(std::string(guid));
  set.insert_or_assign(std::string(guid), facts);
}

void IndexChanges::Remove(std::string_view guid) {
  set.erase(std::string(guid));
  removed.emplace(guid);
}

namespace {

// Every voucher of the index as changed, each once.
template <typename Visit>
void ForEachVoucher(const VoucherDayIndex& index, const IndexChanges& changes, const Visit& visit) {
  for (size_t i = 0; i < index.size(); ++i) {
    const std::string_view guid = index.guid(i);
    if (changes.removed.contains(guid) || changes.set.contains(guid)) continue;
    visit(guid, index.facts(i));
  }
  for (const auto& [guid, facts] : changes.set) visit(std::string_view(guid), facts);
}

}  // namespace

VoucherDayIndex Applied(const VoucherDayIndex& index, const IndexChanges& changes) {
  VoucherDayIndex::Builder builder;
  ForEachVoucher(index, changes,
                 [&builder](std::string_view guid, const KnownVoucher& facts) { builder.Add(guid, facts); });
  VoucherDayIndex applied = std::move(builder).Build();
  applied.numbers_comparable = index.numbers_comparable;
  UnnamedVouchers unnamed = index.unnamed();
  for (const auto& [day, sums] : changes.unnamed) {
    if (sums.count == 0) {
      unnamed.erase(day);
    } else {
      unnamed[day] = sums;
    }
  }
  applied.set_unnamed(std::move(unnamed));
  return applied;
}

std::map<int32_t, Fingerprint> FingerprintsOf(const VoucherDayIndex& index, const IndexChanges& changes,
                                              tally::FingerprintGrain grain) {
  std::map<int32_t, Fingerprint> periods;
  ForEachVoucher(index, changes, [&](std::string_view /*guid*/, const KnownVoucher& facts) {
    periods[grain == tally::FingerprintGrain::kMonth ? MonthEndOf(facts.day) : facts.day].Add(facts);
  });
  const auto add_unnamed = [&](int32_t day, const Fingerprint& sums) {
    if (sums.count == 0) return;
    Fingerprint& period = periods[grain == tally::FingerprintGrain::kMonth ? MonthEndOf(day) : day];
    period.count += sums.count;
    period.alter_id_sum += sums.alter_id_sum;
    period.number_sum += sums.number_sum;
  };
  for (const auto& [day, sums] : index.unnamed()) {
    if (!changes.unnamed.contains(day)) add_unnamed(day, sums);
  }
  for (const auto& [day, sums] : changes.unnamed) add_unnamed(day, sums);
  return periods;
}

std::map<std::string, KnownVoucher, std::less<>> OnDays(const VoucherDayIndex& index,
                                                        const IndexChanges& changes,
                                                        const std::set<int32_t>& days) {
  std::map<std::string, KnownVoucher, std::less<>> found;
  ForEachVoucher(index, changes, [&](std::string_view guid, const KnownVoucher& facts) {
    if (days.contains(facts.day)) found.emplace(guid, facts);
  });
  return found;
}

namespace {

constexpr std::string_view kHeader = "brenvault voucher days 1";
// A day's GUID-less vouchers: "#unnamed<TAB>day<TAB>count<TAB>alteration IDs<TAB>numbers".
constexpr std::string_view kUnnamed = "#unnamed\t";
// A million vouchers take about 60 MB; a file many times that is not one this store wrote.
constexpr uint64_t kMaxFileBytes = uint64_t{2} << 30;

std::string Hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : text) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

template <typename Number>
bool ReadNumber(std::string_view& line, Number& value) {
  const size_t tab = line.find('\t');
  const std::string_view field = line.substr(0, tab);
  if (std::from_chars(field.data(), field.data() + field.size(), value).ptr != field.data() + field.size() ||
      field.empty()) {
    return false;
  }
  line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  return true;
}

// The file's text back into an index; nothing when any line does not read.
std::optional<VoucherDayIndex> Parse(std::string_view text) {
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(0, first_end);
  if (!header.starts_with(kHeader)) return std::nullopt;
  const bool numbers = header.substr(kHeader.size()) != " numbers=no";
  VoucherDayIndex::Builder builder;
  UnnamedVouchers unnamed;
  for (size_t at = first_end + 1; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;  // a cut-off file
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with(kUnnamed)) {
      line.remove_prefix(kUnnamed.size());
      int32_t day = 0;
      Fingerprint sums;
      if (!ReadNumber(line, day) || !ReadNumber(line, sums.count) || !ReadNumber(line, sums.alter_id_sum) ||
          !ReadNumber(line, sums.number_sum) || !line.empty() || sums.count <= 0) {
        return std::nullopt;
      }
      unnamed[day] = sums;
      continue;
    }
    const size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string_view::npos) return std::nullopt;
    const std::string_view guid = line.substr(0, tab);
    line.remove_prefix(tab + 1);
    KnownVoucher facts;
    int transaction = 0;
    if (!ReadNumber(line, facts.day) || !ReadNumber(line, facts.alter_id) ||
        !ReadNumber(line, facts.number) || !ReadNumber(line, transaction) || !line.empty() ||
        transaction < 0 || transaction > 1) {
      return std::nullopt;
    }
    facts.transaction = transaction == 1;
    builder.Add(guid, facts);
  }
  VoucherDayIndex index = std::move(builder).Build();
  index.numbers_comparable = numbers;
  index.set_unnamed(std::move(unnamed));
  return index;
}

std::string Serialise(const VoucherDayIndex& index) {
  std::string text(kHeader);
  text += index.numbers_comparable ? " numbers=yes\n" : " numbers=no\n";
  text.reserve(index.size() * 64);
  for (size_t i = 0; i < index.size(); ++i) {
    const KnownVoucher& facts = index.facts(i);
    text.append(index.guid(i));
    text += '\t' + std::to_string(facts.day) + '\t' + std::to_string(facts.alter_id) + '\t' +
            std::to_string(facts.number) + (facts.transaction ? "\t1\n" : "\t0\n");
  }
  for (const auto& [day, sums] : index.unnamed()) {
    text += std::string(kUnnamed) + std::to_string(day) + '\t' + std::to_string(sums.count) + '\t' +
            std::to_string(sums.alter_id_sum) + '\t' + std::to_string(sums.number_sum) + '\n';
  }
  return text;
}

bool Writable(std::string_view guid) { return guid.find_first_of("\t\n\r") == std::string_view::npos; }

}  // namespace

VoucherDayStore::VoucherDayStore(std::string data_dir, const Logger& logger)
    : folder_(std::move(data_dir) + "/voucher_days"),
      logger_(logger.With({{"component", "VoucherDayStore"}})) {}

std::string VoucherDayStore::PathOf(const std::string& company_id) const {
  // Company IDs come from the cloud: as hex they can name no other file.
  return folder_ + "/" + Hex(company_id) + ".tsv";
}

std::shared_ptr<const VoucherDayIndex> VoucherDayStore::Get(const std::string& company_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = loaded_.find(company_id); found != loaded_.end()) return found->second;
  const std::string path = PathOf(company_id);
  std::shared_ptr<const VoucherDayIndex> index;
  if (platform::PathExists(path)) {
    auto text = platform::ReadStateFile(path, kMaxFileBytes);
    auto parsed = text ? Parse(*text) : std::nullopt;
    if (parsed) {
      index = std::make_shared<const VoucherDayIndex>(std::move(*parsed));
    } else {
      logger_.Warn(
          "Voucher day index does not read; the next run scans every voucher",
          {{"path", path},
           {"error", text ? std::string("not an index this connector wrote") : text.error().Text()}});
    }
  }
  loaded_[company_id] = index;
  return index;
}

Status VoucherDayStore::Set(const std::string& company_id, VoucherDayIndex index) {
  for (size_t i = 0; i < index.size(); ++i) {
    if (!Writable(index.guid(i)))
      return Error("a voucher GUID holds a tab or a line break: " + std::string(index.guid(i)));
  }
  std::lock_guard lock(mutex_);
  auto shared = std::make_shared<const VoucherDayIndex>(std::move(index));
  loaded_[company_id] = shared;
  if (Status made = platform::MakeDirectories(folder_, platform::FileAccess::kShared); !made) return made;
  // Through a temporary file: a crash never leaves half an index, which would read as deletions.
  return platform::ReplaceFileAtomically(PathOf(company_id), Serialise(*shared),
                                         platform::FileAccess::kShared);
}

void VoucherDayStore::Forget(const std::string& company_id) {
  std::lock_guard lock(mutex_);
  loaded_[company_id] = nullptr;
  (void)platform::RemoveFile(PathOf(company_id));
}

}  // namespace brenvault::sync
