// What the connector knows of every voucher Tally held at the last run that passed: its day, its
// alteration ID and its number's value. Summed per day or month it gives the fingerprints Tally's own
// aggregate is compared with, and a day that differs is reconciled from a scan of that day alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/guid_set.h"
#include "core/result.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "tally/decoders.h"
#include "tally/records.h"

namespace brenvault::sync {

struct KnownVoucher {
  int32_t day = 0;  // days since 1970-01-01
  int64_t alter_id = 0;
  int64_t number = 0;       // tally::VoucherNumberValue of its number
  bool transaction = true;  // neither cancelled nor an order: what the cloud holds
  bool operator==(const KnownVoucher&) const = default;
};

// "YYYY-MM-DD" <-> days since 1970; nothing for a text that is not such a date.
std::optional<int32_t> DayOf(std::string_view iso_date);
std::string IsoDay(int32_t day);
// The last day of the day's month, which names the month's fingerprint.
int32_t MonthEndOf(int32_t day);

// The facts of a scan row; nothing when its date does not read.
std::optional<KnownVoucher> FactsOf(const tally::VoucherScanEntry& row, bool transaction);

struct Fingerprint {
  int64_t count = 0;
  int64_t alter_id_sum = 0;
  int64_t number_sum = 0;
  void Add(const KnownVoucher& voucher) {
    ++count;
    alter_id_sum += voucher.alter_id;
    number_sum += voucher.number;
  }
  void Add(const Fingerprint& part) {
    count += part.count;
    alter_id_sum += part.alter_id_sum;
    number_sum += part.number_sum;
  }
  void Subtract(const Fingerprint& part) {
    count -= part.count;
    alter_id_sum -= part.alter_id_sum;
    number_sum -= part.number_sum;
  }
  bool operator==(const Fingerprint&) const = default;
};

// Per day: the vouchers Tally gave no GUID, which its aggregates count but no record names.
using UnnamedVouchers = std::map<int32_t, Fingerprint>;

class VoucherDayIndex {
 public:
  // Takes rows in any order; a GUID given twice keeps its last facts.
  class Builder {
   public:
    void Add(std::string_view guid, const KnownVoucher& facts);
    [[nodiscard]] VoucherDayIndex Build() &&;

   private:
    std::string text_;
    std::vector<size_t> ends_;
    std::vector<KnownVoucher> facts_;
    UnnamedVouchers unnamed_;
  };

  [[nodiscard]] size_t size() const { return guids_.size(); }
  [[nodiscard]] std::string_view guid(size_t i) const { return guids_[i]; }
  [[nodiscard]] const KnownVoucher& facts(size_t i) const { return facts_[i]; }
  [[nodiscard]] const KnownVoucher* Find(std::string_view guid) const;
  [[nodiscard]] const UnnamedVouchers& unnamed() const { return unnamed_; }
  void set_unnamed(UnnamedVouchers unnamed) { unnamed_ = std::move(unnamed); }
  // The GUIDs of the transactions: what a delete sweep compares with.
  [[nodiscard]] GUIDSet Transactions() const;

  // Whether Tally's sums of number values match this connector's reading of them; when a day showed
  // they do not, only counts and alteration IDs are compared from then on.
  bool numbers_comparable = true;

 private:
  GUIDSet guids_;
  std::vector<KnownVoucher> facts_;  // in the order of guids_
  UnnamedVouchers unnamed_;
};

// A run's changes over the kept index, without copying a million entries: what is set and what is gone.
struct IndexChanges {
  std::map<std::string, KnownVoucher, std::less<>> set;
  std::set<std::string, std::less<>> removed;
  UnnamedVouchers unnamed;  // days whose GUID-less vouchers a scan counted anew (an empty sum: none)

  void Set(std::string_view guid, const KnownVoucher& facts);
  void Remove(std::string_view guid);
  // `later` on top of these.
  void Merge(const IndexChanges& later);
  [[nodiscard]] bool empty() const { return set.empty() && removed.empty() && unnamed.empty(); }
};

using DaySums = std::map<int32_t, Fingerprint>;

// Per day, or per month keyed by its last day, of every voucher in the index, the changes applied.
DaySums FingerprintsOf(const VoucherDayIndex& index, const IndexChanges& changes,
                       tally::FingerprintGrain grain);
// Day sums gathered into months, keyed by each month's last day.
DaySums MonthsOf(const DaySums& days);

// What a run reads of the kept index: the day sums (small, read every run) and a pass over every
// kept voucher (read only when the run has changes or a day differs).
struct KeptIndex {
  DaySums days;
  bool numbers_comparable = true;
  using Visit = std::function<void(std::string_view guid, const KnownVoucher& facts)>;
  std::function<Status(const Visit& visit, UnnamedVouchers& unnamed)> for_each;
};

// An index held in memory, as a kept one (the tests, and a whole scan's).
KeptIndex KeptFrom(const std::shared_ptr<const VoucherDayIndex>& index);

// A whole index written as its vouchers pass (a first sync's, a whole scan's): one line each and the
// day sums, never a million entries sorted in memory. Each GUID is added once.
class IndexWriter {
 public:
  // Holds the text in memory (an index of a few vouchers, the tests').
  IndexWriter();
  // Writes the text to `file` as it grows (VoucherDayStore::Writer): a million vouchers' lines never
  // sit in memory at once.
  explicit IndexWriter(platform::ReplacingFile file);
  void Add(std::string_view guid, const KnownVoucher& facts);
  // A day's GUID-less vouchers, by their sums.
  void AddUnnamed(int32_t day, const Fingerprint& sums);
  [[nodiscard]] const DaySums& days() const { return days_; }
  // The whole file's text, the GUID-less vouchers' sums last; false when a GUID cannot be written.
  // Only for a writer that holds its text in memory.
  [[nodiscard]] bool Finish(std::string& text) &&;
  // A writer with a file: the rest written and the file put in place of the one it replaces.
  [[nodiscard]] Status Commit() &&;
  [[nodiscard]] bool has_file() const { return file_.has_value(); }

 private:
  // Past this much text, a writer with a file writes it out.
  static constexpr size_t kSpillBytes = 1 << 20;
  void Spill();

  std::string text_;
  DaySums days_;
  UnnamedVouchers unnamed_;
  bool writable_ = true;
  std::optional<platform::ReplacingFile> file_;
  std::optional<Error> write_failed_;
};

// "voucher_days/<company, hex>": per company, the day sums (".days", read every run), every voucher's
// facts (".tsv", written by a whole scan) and the later runs' changes to them (".journal", folded into
// the ".tsv" once it grows). Each file is replaced whole, atomically, after a run that passed.
class VoucherDayStore {
 public:
  VoucherDayStore(std::string data_dir, const Logger& logger);

  // The company's kept index, or nothing when it has none (or its files do not read).
  [[nodiscard]] std::optional<KeptIndex> Get(const std::string& company_id);
  [[nodiscard]] bool Has(const std::string& company_id);
  // A writer for the company's whole index that writes its lines to disk as they come; one that holds
  // them in memory when the file cannot be made (the index is then only kept if memory allows).
  [[nodiscard]] IndexWriter Writer(const std::string& company_id);
  // Keeps a whole index: a first sync's or a whole scan's.
  [[nodiscard]] Status Set(const std::string& company_id, const VoucherDayIndex& index);
  [[nodiscard]] Status Set(const std::string& company_id, IndexWriter written,
                           bool numbers_comparable = true);
  // Keeps a run's changes and the day sums they lead to.
  [[nodiscard]] Status Keep(const std::string& company_id, const IndexChanges& changes, const DaySums& days,
                            bool numbers_comparable);
  // The next run of the company builds its index again from a whole scan.
  void Forget(const std::string& company_id);

 private:
  [[nodiscard]] std::string PathOf(const std::string& company_id, const char* extension) const;
  [[nodiscard]] Result<IndexChanges> ReadJournal(const std::string& company_id) const;
  [[nodiscard]] Status ForEachKept(const std::string& company_id, const KeptIndex::Visit& visit,
                                   UnnamedVouchers& unnamed) const;

  std::string folder_;
  Logger logger_;
};

}  // namespace brenvault::sync
