// Decoding vouchers with their ledger legs and stock lines, and the voucher change probe.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <span>

#include "core/text.h"
#include "tally/decoders.h"
#include "tally/requests.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

// Legs of this size or smaller are dropped as zero, so they neither become entries nor count as
// ledger legs.
constexpr double kLegThreshold = 0.005;
// The debit and credit totals are sums of doubles, so they are compared with this much slack
// instead of for equality.
constexpr double kBalanceTolerance = 0.01;

// What a voucher's decoding reads, in the order of its shape.
enum VoucherField : size_t {
  // Each value is the index handed to Field(), so a name added, removed or moved here needs the
  // same change in VoucherShape, or later fields read the wrong text.
  kTypeName,
  kIsCancelled,
  kNumber,
  kGUID,
  kAlterID,
  kMasterID,
  kDate,
  kPartyName,
  kAmount,
  kNarration,
  kReference,
  kReferenceDate,
  kBuyerName,
  kShippedToName,
};
// Indexes into the row lists of VoucherShape, in the same order. The ALL... form of a list is the
// preferred one, and the other is its fallback.
enum VoucherRowKind : size_t { kAllLedgerRows, kLedgerRows, kAllInventoryRows, kInventoryRows };
// One enum serves both ledger lists because VoucherShape gives them the same fields in the same
// order; the inventory lists share theirs in the same way.
enum LedgerRowField : size_t { kLegAmount, kLegLedgerName };
enum InventoryRowField : size_t { kActualQuantity, kBilledQuantity, kLineRate, kLineAmount, kItemName };

// Indexes into ScanShape, whose order differs from VoucherShape: GUID is 0 here and 3 there, so
// the two enums must not be mixed.
enum ScanField : size_t {
  kScanGUID,
  kScanAlterID,
  kScanDate,
  kScanTypeName,
  kScanIsCancelled,
  kScanMasterID,
  kScanNumber,
};

// The shape is a function static because FlatShape hands out its address, and the parser keeps
// that pointer while it reads the answer.
const FlatRecordShape& ScanShape() {
  static const FlatRecordShape shape{
      {"GUID", "ALTERID", "DATE", "VOUCHERTYPENAME", "ISCANCELLED", "MASTERID", "VOUCHERNUMBER"}, {}};
  return shape;
}

// The rows of `preferred` when there is at least one, else those of `fallback`.
std::span<const FlatRecord::Row> RowsOf(const FlatRecord& voucher, VoucherRowKind preferred,
                                        VoucherRowKind fallback) {
  // The two lists are never merged: if both carried the same legs, adding them would double the
  // totals.
  const auto rows = voucher.Rows(preferred);
  return rows.empty() ? voucher.Rows(fallback) : rows;
}

Error VoucherError(const std::string& number, const std::string& guid, const std::string& problem) {
  return Error("voucher " + Quote(number) + " (" + guid + "): " + problem);
}

std::string TwoDecimals(double value) { return FormatPrintf("%.2f", value); }

}  // namespace

// Rebuilds the name word by word, so "  Sales   Order " becomes "sales order".
std::string NormalizeVoucherType(std::string_view name) {
  std::string normalized;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    const size_t start = i;
    while (i < name.size() && !std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    // Trailing white space ends the scan with an empty word, which must not add a space.
    if (i > start) {
      if (!normalized.empty()) normalized += ' ';
      normalized.append(name.substr(start, i - start));
    }
  }
  for (char& c : normalized) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return normalized;
}

// Normalizes as NormalizeVoucherType does, but into a fixed buffer, then looks for an exact match
// in the list.
bool IsNonAccountingVoucherType(std::string_view name) {
  static constexpr std::string_view kTypes[] = {
      "attendance",    "delivery note",  "job work in order", "job work out order", "material in",
      "material out",  "memorandum",     "physical stock",    "purchase order",     "receipt note",
      "rejections in", "rejections out", "sales order",       "stock journal"};
  // Every voucher asks: the usual type names ("Sales", "Payment") are told apart without allocating.
  constexpr size_t kLongest = 18;
  // Sized for the longest entry, "job work out order" with 18 characters. A longer type added to
  // the list could not match until kLongest grows with it.
  char normalized[kLongest];
  size_t length = 0;
  bool pending_space = false;
  for (const char c : name) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Leading white space leaves nothing pending, and a space pending at the end is never
      // written, so both ends come out trimmed.
      pending_space = length > 0;
      continue;
    }
    // Counts the pending space and the new character before writing either. At length 17 with a
    // space pending the sum is 19, so the name is longer than any listed type and the buffer is
    // not overrun.
    if (length + (pending_space ? 1 : 0) + 1 > kLongest) return false;
    if (pending_space) normalized[length++] = ' ';
    pending_space = false;
    normalized[length++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string_view type(normalized, length);
  for (const std::string_view candidate : kTypes) {
    if (candidate == type) return true;
  }
  return false;
}

const FlatRecordShape& VoucherShape() {
  static const FlatRecordShape shape{
      {"VOUCHERTYPENAME", "ISCANCELLED", "VOUCHERNUMBER", "GUID", "ALTERID", "MASTERID", "DATE",
       "PARTYLEDGERNAME", "AMOUNT", "NARRATION", "REFERENCE", "REFERENCEDATE", "BASICBUYERNAME",
       "BASICSHIPPEDTONAME"},
      {
          {"ALLLEDGERENTRIES.LIST", {"AMOUNT", "LEDGERNAME"}},
          {"LEDGERENTRIES.LIST", {"AMOUNT", "LEDGERNAME"}},
          {"ALLINVENTORYENTRIES.LIST", {"ACTUALQTY", "BILLEDQTY", "RATE", "AMOUNT", "STOCKITEMNAME"}},
          {"INVENTORYENTRIES.LIST", {"ACTUALQTY", "BILLEDQTY", "RATE", "AMOUNT", "STOCKITEMNAME"}},
      }};
  return shape;
}

// Has three outcomes: a voucher, an empty optional for one that is passed over, or an error. The
// pass-over test comes first, so a cancelled voucher without GUID is no error.
Result<std::optional<Voucher>> DecodeVoucher(const FlatRecord& element) {
  const std::string type = Trimmed(element.Field(kTypeName));
  if (IsExactlyYes(element.Field(kIsCancelled)) || IsNonAccountingVoucherType(type)) {
    return std::optional<Voucher>();
  }
  Voucher voucher;
  voucher.voucher_number = Trimmed(element.Field(kNumber));
  voucher.tally_guid = Trimmed(element.Field(kGUID));
  if (voucher.tally_guid.empty())
    return Error("voucher " + Quote(voucher.voucher_number) + " is missing GUID");
  // These references point into `voucher`, which therefore must not be moved before the last error
  // return.
  const std::string& number = voucher.voucher_number;
  const std::string& guid = voucher.tally_guid;

  double debit_total = 0;
  double credit_total = 0;
  for (const FlatRecord::Row& row : RowsOf(element, kAllLedgerRows, kLedgerRows)) {
    const double amount = ParseBalance(row.fields[kLegAmount]);
    std::string ledger = Trimmed(row.fields[kLegLedgerName]);
    // Runs before the name check, so a nameless zero leg is ignored. An unreadable amount also
    // arrives as 0 and is dropped here; the totals check below notices when the remaining legs no
    // longer match.
    if (std::fabs(amount) <= kLegThreshold) continue;
    if (ledger.empty()) return VoucherError(number, guid, "ledger entry missing ledger name");
    VoucherEntry entry;
    entry.ledger_name = std::move(ledger);
    // The sign picks the side: "-500.00" gives debit 500 and "500.00" gives credit 500, while
    // `amount` is 500 in both cases.
    if (amount < 0) {
      entry.debit = std::fabs(amount);
      debit_total += entry.debit;
    } else {
      entry.credit = amount;
      credit_total += amount;
    }
    entry.amount = std::fabs(amount);
    voucher.entries.push_back(std::move(entry));
  }
  // Counted before the stock lines join the same vector, since they must not pass for ledger legs.
  const size_t legs = voucher.entries.size();

  for (const FlatRecord::Row& row : RowsOf(element, kAllInventoryRows, kInventoryRows)) {
    double quantity = ParseFirstNumericValue(row.fields[kActualQuantity]);
    // The billed quantity stands in when the actual one is zero or unreadable.
    if (quantity == 0) quantity = ParseFirstNumericValue(row.fields[kBilledQuantity]);
    const double rate = ParseFirstNumericValue(row.fields[kLineRate]);
    // The amount loses its sign here, while quantity and rate keep theirs.
    const double amount = std::fabs(ParseBalance(row.fields[kLineAmount]));
    std::string item = Trimmed(row.fields[kItemName]);
    if (item.empty()) {
      if (quantity > 0 || rate > 0 || amount > 0) {
        return VoucherError(number, guid, "inventory entry missing stock item name");
      }
      continue;
    }
    if (quantity == 0 && rate == 0 && amount == 0) continue;
    VoucherEntry entry;
    entry.item_name = std::move(item);
    entry.quantity = quantity;
    entry.rate = rate;
    entry.amount = amount;
    voucher.entries.push_back(std::move(entry));
  }

  // Tested after the stock lines, so a voucher with stock lines but no ledger legs fails here
  // instead of being stored.
  if (legs == 0) return VoucherError(number, guid, "voucher has no trustworthy ledger legs");
  // Debit 100.00 against credit 99.98 differs by 0.02 and fails the voucher.
  if (std::fabs(debit_total - credit_total) > kBalanceTolerance) {
    return VoucherError(number, guid,
                        "voucher ledger legs are unbalanced (debit=" + TwoDecimals(debit_total) +
                            " credit=" + TwoDecimals(credit_total) + ")");
  }
  // Numbers ledger legs first, then stock lines: two legs and three lines get 0 to 1 and 2 to 4.
  for (size_t i = 0; i < voucher.entries.size(); ++i) voucher.entries[i].sort_order = static_cast<int64_t>(i);

  // From here on nothing fails: an unreadable AlterID becomes 0 and an unreadable date "".
  voucher.alter_id = ParseTallyInt64OrZero(element.Field(kAlterID));
  voucher.master_id = Trimmed(element.Field(kMasterID));
  voucher.voucher_type = type;
  voucher.date = ParseTallyDate(element.Field(kDate));
  voucher.party_name = Trimmed(element.Field(kPartyName));
  voucher.amount = ParseBalance(element.Field(kAmount));
  voucher.narration = Trimmed(element.Field(kNarration));
  voucher.reference_number = Trimmed(element.Field(kReference));
  voucher.reference_date = ParseTallyDate(element.Field(kReferenceDate));
  voucher.bill_to_name = Trimmed(element.Field(kBuyerName));
  voucher.ship_to_name = Trimmed(element.Field(kShippedToName));
  return std::optional<Voucher>(std::move(voucher));
}

// Answering false makes the parser descend into the element, which is how it gets from the root
// down to the vouchers.
bool VouchersDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "VOUCHER" && IsCollectionPlace(ancestors);
}

const FlatRecordShape* VouchersDecoder::FlatShape() const { return &VoucherShape(); }

Status VouchersDecoder::OnRecord(const FlatRecord& element, const XmlPath& /*ancestors*/) {
  auto decoded = DecodeVoucher(element);
  if (!decoded) return decoded.error();
  // The outer result has already been checked for an error; an empty inner optional means the
  // voucher was passed over.
  if (!*decoded) {
    if (passed_over_) {
      const std::string date = ParseTallyDate(element.Field(kDate));
      // The entry holds views into the record, whose storage is reused for the next voucher, so
      // the callback must copy what it keeps.
      passed_over_(
          VoucherScanEntry{TrimSpace(element.Field(kGUID)), ParseTallyInt64OrZero(element.Field(kAlterID)),
                           date, TrimSpace(element.Field(kTypeName)),
                           IsExactlyYes(element.Field(kIsCancelled)), TrimSpace(element.Field(kNumber))});
    }
    return Ok();
  }
  // With a sink nothing gathers in vouchers_, and an error the sink returns stops the parse.
  if (sink_) return sink_(std::move(**decoded));
  vouchers_.push_back(std::move(**decoded));
  return Ok();
}

bool VoucherScanDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "VOUCHER" && IsCollectionPlace(ancestors);
}

const FlatRecordShape* VoucherScanDecoder::FlatShape() const { return &ScanShape(); }

Status VoucherScanDecoder::OnRecord(const FlatRecord& element, const XmlPath& /*ancestors*/) {
  const std::string_view guid = TrimSpace(element.Field(kScanGUID));
  // A row without GUID is no record of its own, but Tally's aggregates count it: streamed callers see it.
  if (guid.empty() && !each_) return Ok();
  // An unreadable AlterID is counted, not reported as an error, so one bad row does not end the
  // scan; Finish weighs the count.
  const auto alter_id = ParseTallyInt64(element.Field(kScanAlterID));
  if (!alter_id) {
    ++unreadable_;
    return Ok();
  }
  ++read_;
  if (each_) {
    const std::string date = ParseTallyDate(element.Field(kScanDate));
    each_(VoucherScanEntry{guid, *alter_id, date, TrimSpace(element.Field(kScanTypeName)),
                           IsExactlyYes(element.Field(kScanIsCancelled)),
                           TrimSpace(element.Field(kScanNumber))});
    return Ok();
  }
  // Unlike the streamed entry, the probe owns copies of its texts, because it outlives the record.
  rows_.push_back(VoucherAlterIDProbe{
      std::string(guid), *alter_id, Trimmed(element.Field(kScanMasterID)),
      ParseTallyDate(element.Field(kScanDate)), Trimmed(element.Field(kScanNumber)),
      Trimmed(element.Field(kScanTypeName)), IsExactlyYes(element.Field(kScanIsCancelled))});
  return Ok();
}

VoucherScan VoucherScanDecoder::Finish() {
  // False just when rows were seen but none had a readable AlterID: no rows gives true, three
  // unreadable ones false, and one readable among them true.
  const bool available = read_ > 0 || unreadable_ == 0;
  return VoucherScan{std::move(rows_), available};
}

namespace {

// A sum Tally wrote, perhaps as an amount ("12.00"); nothing else is one.
std::optional<int64_t> AggregateInteger(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return int64_t{0};  // Tally leaves a sum of nothing empty
  if (auto value = ParseTallyInt64(text)) return value;
  const double value = ParseBalance(text);
  // Zero is refused because ParseBalance also gives 0 for text it cannot read. Below 9e15 a double
  // holds whole numbers exactly, so "12.00" becomes 12 and "12.50" is refused.
  if (value == std::floor(value) && std::fabs(value) < 9e15 && value != 0) return static_cast<int64_t>(value);
  return std::nullopt;
}

}  // namespace

// Takes any element directly inside the collection, whatever its name; KeepsInner then limits
// which children are kept.
bool VoucherFingerprintsDecoder::OnStart(const XmlPath& ancestors, std::string_view /*name*/) {
  return IsCollectionPlace(ancestors);
}

bool VoucherFingerprintsDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"PERIOD", "VOUCHERCOUNT", "ALTERIDSUM", "NUMBERSUM", "ALTERIDMIN", "ALTERIDMAX"});
}

Status VoucherFingerprintsDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  // The period is read first because the errors below name it.
  const std::string_view period_text = TrimSpace(element.ChildText("PERIOD"));
  std::string period = ParseTallyDate(period_text);
  if (period.empty()) return Error("unreadable PERIOD " + Quote(period_text), ErrorCode::kInvalidInput);
  VoucherFingerprint row{std::move(period), 0, 0, 0, 0, 0};
  for (const auto& [name, field] :
       {std::pair{"VOUCHERCOUNT", &row.count}, std::pair{"ALTERIDSUM", &row.alter_id_sum},
        std::pair{"NUMBERSUM", &row.number_sum}, std::pair{"ALTERIDMIN", &row.alter_id_min},
        std::pair{"ALTERIDMAX", &row.alter_id_max}}) {
    const std::string_view text = element.ChildText(name);
    // An empty text reads as 0, which is fine for a sum, but an empty count is refused after the
    // loop.
    const auto value = AggregateInteger(text);
    if (!value || *value < 0) {
      return Error(std::string("unreadable ") + name + " " + Quote(text) + " for " + row.period,
                   ErrorCode::kInvalidInput);
    }
    *field = *value;
  }
  if (row.count == 0)
    return Error("a fingerprint row for " + row.period + " counts no voucher", ErrorCode::kInvalidInput);
  rows_.push_back(std::move(row));
  return Ok();
}

bool VoucherDayCountsDecoder::OnStart(const XmlPath& ancestors, std::string_view /*name*/) {
  return IsCollectionPlace(ancestors);
}

bool VoucherDayCountsDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"DATE", "VOUCHERCOUNT"});
}

Status VoucherDayCountsDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  const std::string_view date_text = TrimSpace(element.ChildText("DATE"));
  const std::string_view count_text = TrimSpace(element.ChildText("VOUCHERCOUNT"));
  std::string date = ParseTallyDate(date_text);
  if (date.empty()) return Error("unreadable DATE " + Quote(date_text), ErrorCode::kInvalidInput);
  // A sum of ones may come back written as an amount ("12.00").
  std::optional<int64_t> count = ParseTallyInt64(count_text);
  if (!count) {
    const double value = ParseBalance(count_text);
    // The lower bound of 1 also rejects the 0 that ParseBalance gives for unreadable text; "12.00"
    // passes as 12, "12.50" does not.
    if (value >= 1 && value == std::floor(value) && value < 1e15) count = static_cast<int64_t>(value);
  }
  // A plain "0" is accepted here, whereas a fingerprint row that counts no voucher is an error.
  if (!count || *count < 0) {
    return Error("unreadable VOUCHERCOUNT " + Quote(count_text) + " for " + date, ErrorCode::kInvalidInput);
  }
  rows_.push_back(VoucherDayCount{std::move(date), *count});
  return Ok();
}

}  // namespace brenvault::tally
