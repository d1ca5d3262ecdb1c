// One decoder per Tally answer shape. Each follows the document as it streams past and keeps only
// the records it produces; Finish gives the operation's result or its error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "tally/records.h"
#include "tally/xml_stream.h"

namespace brenvault::tally {

class CompaniesDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<Company> Finish() { return std::move(companies_); }

 private:
  std::vector<Company> companies_;
};

// The rows of the company change probe, each with the name it was listed under.
struct CompanyChangeProbeRow {
  std::string name;
  std::string alt_vch_id;  // as Tally wrote them, trimmed
  std::string alt_mst_id;
  std::string books_from;
};

class CompanyChangeProbeDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<CompanyChangeProbeRow> Finish() { return std::move(rows_); }

 private:
  std::vector<CompanyChangeProbeRow> rows_;
};

// The probe of `company` among the rows: its alteration IDs must read as whole numbers of at least 0.
[[nodiscard]] Result<CompanyChangeProbe> SelectCompanyChangeProbe(
    const std::vector<CompanyChangeProbeRow>& rows, std::string_view company);

class GroupsDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<Group> Finish();

 private:
  std::vector<Group> in_collection_;
  std::vector<Group> under_root_;
  bool collection_seen_ = false;
};

class LedgersDecoder final : public XmlDecoder {
 public:
  explicit LedgersDecoder(const Logger* logger = nullptr) : logger_(logger) {}
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<Ledger> Finish();

 private:
  const Logger* logger_;
  std::vector<Ledger> in_collection_;
  std::vector<Ledger> under_root_;
  bool collection_seen_ = false;
};

struct LedgerScan {
  std::vector<LedgerAlterIDProbe> rows;
  bool available = false;
};

class LedgerScanDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  LedgerScan Finish();

 private:
  struct Tally {
    std::vector<LedgerAlterIDProbe> rows;
    size_t elements = 0;
    size_t unreadable = 0;
  };
  Tally in_collection_;
  Tally under_root_;
};

struct VoucherScanEntry;

class VouchersDecoder final : public XmlDecoder {
 public:
  // Without a sink the vouchers are collected for Finish; with one, each accepted voucher goes to it
  // as soon as it is decoded (a later bad voucher still fails the parse: the sink's owner must then
  // discard what it got).
  explicit VouchersDecoder(std::function<Status(Voucher&&)> sink = nullptr) : sink_(std::move(sink)) {}
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] const FlatRecordShape* FlatShape() const override;
  Status OnRecord(const FlatRecord& element, const XmlPath& ancestors) override;
  std::vector<Voucher> Finish() { return std::move(vouchers_); }
  // Hears of each voucher left out (cancelled, or an order), as a scan row: what Tally's aggregates
  // count beside the records.
  void ObservePassedOver(std::function<void(const VoucherScanEntry&)> observer) {
    passed_over_ = std::move(observer);
  }

 private:
  std::function<Status(Voucher&&)> sink_;
  std::function<void(const VoucherScanEntry&)> passed_over_;
  std::vector<Voucher> vouchers_;
};

// What of a VOUCHER element its decoding reads.
const FlatRecordShape& VoucherShape();
// Decodes one VOUCHER element, or answers nothing for a cancelled or non-accounting voucher.
[[nodiscard]] Result<std::optional<Voucher>> DecodeVoucher(const FlatRecord& element);

struct VoucherScan {
  std::vector<VoucherAlterIDProbe> rows;
  bool available = true;
};

// One scan row as a change check reads it, without a record of its own: its texts are valid during
// the call only.
struct VoucherScanEntry {
  std::string_view tally_guid;  // "" for a voucher Tally gave no GUID
  int64_t alter_id = 0;
  std::string_view date;  // "YYYYMMDD", or "" when Tally's date cannot be read
  std::string_view voucher_type;
  bool is_cancelled = false;
  std::string_view voucher_number;
};

class VoucherScanDecoder final : public XmlDecoder {
 public:
  VoucherScanDecoder() = default;
  // Hands each row to `each` instead of keeping it: a large company's scan holds millions of rows.
  explicit VoucherScanDecoder(std::function<void(const VoucherScanEntry&)> each) : each_(std::move(each)) {}
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] const FlatRecordShape* FlatShape() const override;
  Status OnRecord(const FlatRecord& element, const XmlPath& ancestors) override;
  VoucherScan Finish();

 private:
  std::function<void(const VoucherScanEntry&)> each_;
  std::vector<VoucherAlterIDProbe> rows_;
  size_t read_ = 0;
  size_t unreadable_ = 0;
};

// The rows of a vouchers-per-day collection. Tally names an aggregate collection's rows after no
// fixed type, so any element in the collection with a date and a count is a row; a row that does not
// read makes the whole answer unusable (the caller then sizes its windows without it).
// The rows of a fingerprint collection, named as the request names its aggregates; like the day
// counts, one row that does not read makes the whole answer unusable.
class VoucherFingerprintsDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<VoucherFingerprint> Finish() { return std::move(rows_); }

 private:
  std::vector<VoucherFingerprint> rows_;
};

class VoucherDayCountsDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  [[nodiscard]] bool KeepsInner(std::string_view name) const override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<VoucherDayCount> Finish() { return std::move(rows_); }

 private:
  std::vector<VoucherDayCount> rows_;
};

std::string NormalizeVoucherType(std::string_view name);
bool IsNonAccountingVoucherType(std::string_view name);

class StockItemsDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<StockItem> Finish() { return std::move(items_); }

 private:
  std::vector<StockItem> items_;
};

struct GodownSnapshot {
  std::string godown;
  double closing_balance = 0;
  double closing_value = 0;
};
using GodownSnapshots = std::map<std::string, std::vector<GodownSnapshot>>;

// Names that identify exactly one item row.
std::set<std::string> KnownUnambiguousStockNames(const std::vector<StockItem>& items);

class StockSummaryDecoder final : public XmlDecoder {
 public:
  // Without names, every display name counts as a known item.
  explicit StockSummaryDecoder(std::optional<std::set<std::string>> names) : names_(std::move(names)) {}
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  [[nodiscard]] const char* ElementErrorContext(std::string_view element) const override;
  GodownSnapshots Finish() { return std::move(snapshots_); }

 private:
  std::optional<std::set<std::string>> names_;
  std::optional<std::string> current_item_;
  std::optional<std::pair<std::string, std::string>> pending_;  // item, godown
  GodownSnapshots snapshots_;
};

std::vector<StockItem> ApplyGodownSnapshots(const std::vector<StockItem>& items,
                                            const GodownSnapshots& snapshots);

class OutstandingDecoder final : public XmlDecoder {
 public:
  explicit OutstandingDecoder(std::string bill_type) : bill_type_(std::move(bill_type)) {}
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  void OnEnd(std::string_view name) override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  std::vector<OutstandingBill> Finish();

 private:
  void Flush();

  std::string bill_type_;
  bool in_bill_fixed_ = false;
  OutstandingBill current_;
  std::vector<OutstandingBill> bills_;
};

class ProfitAndLossDecoder final : public XmlDecoder {
 public:
  bool OnStart(const XmlPath& ancestors, std::string_view name) override;
  Status OnElement(XmlNode&& element, const XmlPath& ancestors) override;
  [[nodiscard]] const char* ElementErrorContext(std::string_view element) const override;
  ProfitAndLossReport Finish();

 private:
  std::string pending_line_;
  std::string pending_detail_;
  std::string current_parent_;
  double gross_ = 0;
  double net_ = 0;
  bool indirect_expenses_reached_ = false;
  ProfitAndLossReport report_;
};

std::string CleanReportName(std::string_view text);
std::string NormalizeGroupParent(std::string_view text);
std::string DeriveGroupCategory(std::string_view is_revenue, std::string_view is_deemed_positive);
bool IsIndirectExpensesName(std::string_view text);

}  // namespace brenvault::tally
