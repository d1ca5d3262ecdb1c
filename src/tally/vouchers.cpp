// Decoding vouchers with their ledger legs and stock lines, and the voucher change probe.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/text.h"
#include "tally/decoders.h"
#include "tally/requests.h"
#include "tally/values.h"

namespace brenvault::tally {
namespace {

constexpr double kLegThreshold = 0.005;
constexpr double kBalanceTolerance = 0.01;

// The rows of `preferred` when there is at least one, else those of `fallback`.
std::vector<const XmlNode*> RowsOf(const XmlNode& voucher, std::string_view preferred,
                                   std::string_view fallback) {
  std::vector<const XmlNode*> rows;
  for (const XmlNode& child : voucher.children) {
    if (child.name == preferred) rows.push_back(&child);
  }
  if (!rows.empty()) return rows;
  for (const XmlNode& child : voucher.children) {
    if (child.name == fallback) rows.push_back(&child);
  }
  return rows;
}

Error VoucherError(const std::string& number, const std::string& guid, const std::string& problem) {
  return Error("voucher " + Quote(number) + " (" + guid + "): " + problem);
}

std::string TwoDecimals(double value) { return FormatPrintf("%.2f", value); }

}  // namespace

std::string NormalizeVoucherType(std::string_view name) {
  std::string normalized;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    const size_t start = i;
    while (i < name.size() && !std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    if (i > start) {
      if (!normalized.empty()) normalized += ' ';
      normalized.append(name.substr(start, i - start));
    }
  }
  for (char& c : normalized) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return normalized;
}

bool IsNonAccountingVoucherType(std::string_view name) {
  static const std::set<std::string, std::less<>> kTypes = {
      "attendance",    "delivery note",  "job work in order", "job work out order", "material in",
      "material out",  "memorandum",     "physical stock",    "purchase order",     "receipt note",
      "rejections in", "rejections out", "sales order",       "stock journal"};
  return kTypes.contains(NormalizeVoucherType(name));
}

Result<std::optional<Voucher>> DecodeVoucher(const XmlNode& element) {
  const std::string type = Trimmed(element.ChildText("VOUCHERTYPENAME"));
  if (IsExactlyYes(element.ChildText("ISCANCELLED")) || IsNonAccountingVoucherType(type)) {
    return std::optional<Voucher>();
  }
  Voucher voucher;
  voucher.voucher_number = Trimmed(element.ChildText("VOUCHERNUMBER"));
  voucher.tally_guid = Trimmed(element.ChildText("GUID"));
  if (voucher.tally_guid.empty())
    return Error("voucher " + Quote(voucher.voucher_number) + " is missing GUID");
  const std::string& number = voucher.voucher_number;
  const std::string& guid = voucher.tally_guid;

  double debit_total = 0;
  double credit_total = 0;
  for (const XmlNode* row : RowsOf(element, "ALLLEDGERENTRIES.LIST", "LEDGERENTRIES.LIST")) {
    const double amount = ParseBalance(row->ChildText("AMOUNT"));
    std::string ledger = Trimmed(row->ChildText("LEDGERNAME"));
    if (std::fabs(amount) <= kLegThreshold) continue;
    if (ledger.empty()) return VoucherError(number, guid, "ledger entry missing ledger name");
    VoucherEntry entry;
    entry.ledger_name = std::move(ledger);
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
  const size_t legs = voucher.entries.size();

  for (const XmlNode* row : RowsOf(element, "ALLINVENTORYENTRIES.LIST", "INVENTORYENTRIES.LIST")) {
    double quantity = ParseFirstNumericValue(row->ChildText("ACTUALQTY"));
    if (quantity == 0) quantity = ParseFirstNumericValue(row->ChildText("BILLEDQTY"));
    const double rate = ParseFirstNumericValue(row->ChildText("RATE"));
    const double amount = std::fabs(ParseBalance(row->ChildText("AMOUNT")));
    std::string item = Trimmed(row->ChildText("STOCKITEMNAME"));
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

  if (legs == 0) return VoucherError(number, guid, "voucher has no trustworthy ledger legs");
  if (std::fabs(debit_total - credit_total) > kBalanceTolerance) {
    return VoucherError(number, guid,
                        "voucher ledger legs are unbalanced (debit=" + TwoDecimals(debit_total) +
                            " credit=" + TwoDecimals(credit_total) + ")");
  }
  for (size_t i = 0; i < voucher.entries.size(); ++i) voucher.entries[i].sort_order = static_cast<int64_t>(i);

  voucher.alter_id = ParseTallyInt64OrZero(element.ChildText("ALTERID"));
  voucher.master_id = Trimmed(element.ChildText("MASTERID"));
  voucher.voucher_type = type;
  voucher.date = ParseTallyDate(element.ChildText("DATE"));
  voucher.party_name = Trimmed(element.ChildText("PARTYLEDGERNAME"));
  voucher.amount = ParseBalance(element.ChildText("AMOUNT"));
  voucher.narration = Trimmed(element.ChildText("NARRATION"));
  voucher.reference_number = Trimmed(element.ChildText("REFERENCE"));
  voucher.reference_date = ParseTallyDate(element.ChildText("REFERENCEDATE"));
  voucher.bill_to_name = Trimmed(element.ChildText("BASICBUYERNAME"));
  voucher.ship_to_name = Trimmed(element.ChildText("BASICSHIPPEDTONAME"));
  return std::optional<Voucher>(std::move(voucher));
}

bool VouchersDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "VOUCHER" && IsCollectionPlace(ancestors);
}

// Every element DecodeVoucher reads, at any depth of a voucher.
bool VouchersDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(name, {"ACTUALQTY",
                            "ALLINVENTORYENTRIES.LIST",
                            "ALLLEDGERENTRIES.LIST",
                            "ALTERID",
                            "AMOUNT",
                            "BASICBUYERNAME",
                            "BASICSHIPPEDTONAME",
                            "BILLEDQTY",
                            "DATE",
                            "GUID",
                            "INVENTORYENTRIES.LIST",
                            "ISCANCELLED",
                            "LEDGERENTRIES.LIST",
                            "LEDGERNAME",
                            "MASTERID",
                            "NARRATION",
                            "PARTYLEDGERNAME",
                            "RATE",
                            "REFERENCE",
                            "REFERENCEDATE",
                            "STOCKITEMNAME",
                            "VOUCHERNUMBER",
                            "VOUCHERTYPENAME"});
}

Status VouchersDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  auto decoded = DecodeVoucher(element);
  if (!decoded) return decoded.error();
  if (!*decoded) return Ok();
  if (sink_) return sink_(std::move(**decoded));
  vouchers_.push_back(std::move(**decoded));
  return Ok();
}

bool VoucherScanDecoder::OnStart(const XmlPath& ancestors, std::string_view name) {
  return name == "VOUCHER" && IsCollectionPlace(ancestors);
}

bool VoucherScanDecoder::KeepsInner(std::string_view name) const {
  return NameIsOneOf(
      name, {"ALTERID", "DATE", "GUID", "ISCANCELLED", "MASTERID", "VOUCHERNUMBER", "VOUCHERTYPENAME"});
}

Status VoucherScanDecoder::OnElement(XmlNode&& element, const XmlPath& /*ancestors*/) {
  const std::string_view guid = TrimSpace(element.ChildText("GUID"));
  if (guid.empty()) return Ok();
  const auto alter_id = ParseTallyInt64(element.ChildText("ALTERID"));
  if (!alter_id) {
    ++unreadable_;
    return Ok();
  }
  ++read_;
  if (each_) {
    const std::string date = ParseTallyDate(element.ChildText("DATE"));
    each_(VoucherScanEntry{guid, *alter_id, date, TrimSpace(element.ChildText("VOUCHERTYPENAME")),
                           IsExactlyYes(element.ChildText("ISCANCELLED"))});
    return Ok();
  }
  rows_.push_back(VoucherAlterIDProbe{
      std::string(guid), *alter_id, Trimmed(element.ChildText("MASTERID")),
      ParseTallyDate(element.ChildText("DATE")), Trimmed(element.ChildText("VOUCHERNUMBER")),
      Trimmed(element.ChildText("VOUCHERTYPENAME")), IsExactlyYes(element.ChildText("ISCANCELLED"))});
  return Ok();
}

VoucherScan VoucherScanDecoder::Finish() {
  const bool available = read_ > 0 || unreadable_ == 0;
  return VoucherScan{std::move(rows_), available};
}

}  // namespace brenvault::tally
