/*
 * Renders Tally records as the CSV text of a bulk export, appending to a string the caller owns.
 * AppendLine sends each field through AppendCsvField and follows it with a comma, and EndLine
 * turns the last comma into the line end. The column tables and the argument lists in
 * AppendCsvRows must keep the same order, since nothing checks one against the other. A stock item
 * or voucher can be refused, and then nothing has been appended for it.
 */
#include "sync/csv_rows.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace brenvault::sync {
namespace {

// At least one field and its comma must have been appended: this overwrites the last character
// whatever it is, and back() on an empty string is undefined.
void EndLine(std::string& line) {
  line.back() = '\n';  // the last field's comma
}

// The fold runs left to right, so fields land in argument order. The fields a and b,c become
// a,"b,c", and then the trailing comma, which EndLine replaces.
template <typename... Fields>
void AppendLine(std::string& out, const Fields&... fields) {
  ((AppendCsvField(out, fields), out += ','), ...);
  EndLine(out);
}

std::string Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

void AppendCsvField(std::string& line, std::string_view field) {
  const bool quote =
      field.find_first_of(",\"\r\n") != std::string_view::npos || StartsWithSpace(field) || field == "\\.";
  if (!quote) {
    line.append(field);
    return;
  }
  line += '"';
  // A quote inside the field is doubled, so 5" pipe is written as "5"" pipe".
  for (const char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

// The same text as printf's "%.*f" (to_chars is defined to match it), without printf's slow path for
// doubles: a large company's history formats millions of amounts.
std::string FormatFixed(double value, int decimals) {
  // Ordinary amounts fit easily. 1e300 has 301 digits before the point, so to_chars reports an
  // error and the fallback formats it. The value 0.125 is exact in binary, so two decimals make a
  // true tie and give "0.12".
  char buffer[64];
  if (std::isfinite(value)) {
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (written.ec == std::errc()) return std::string(buffer, written.ptr);
  }
  return FormatPrintf("%.*f", decimals, value);  // too long for the buffer, or not a number
}

// An absent value becomes an empty field, which stays distinct from a present zero: that gives
// "0.00" at two decimals.
std::string FormatOptionalFixed(const std::optional<double>& value, int decimals) {
  return value ? FormatFixed(*value, decimals) : "";
}

// A recognised declared type wins, and the parent group is consulted only without one. " Supplier
// " under Sundry Debtors gives "supplier", while an empty type under the same parent gives
// "customer".
std::string LedgerPartyType(const tally::Ledger& ledger) {
  const auto lower = [](std::string_view text) {
    std::string result(TrimSpace(text));
    // Only ASCII letters are folded, so the result does not depend on the locale and other bytes
    // pass through unchanged.
    for (char& c : result) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return result;
  };
  std::string declared = lower(ledger.party_type);
  if (declared == "customer" || declared == "supplier" || declared == "both") return declared;
  const std::string parent = lower(ledger.parent);
  if (parent == "sundry debtors") return "customer";
  if (parent == "sundry creditors") return "supplier";
  return "";
}

constexpr std::string_view kLedgerColumns[] = {
    "tally_id", "name",  "parent_group", "opening_balance", "closing_balance", "is_party",   "party_type",
    "gstin",    "phone", "email",        "address",         "credit_limit",    "credit_days"};
// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be visible in this file only.
const CsvHeader kLedgerCsvHeader = kLedgerColumns;
constexpr std::string_view kStockColumns[] = {
    "tally_id", "name", "category", "unit", "godown", "closing_balance", "closing_value", "reorder_level"};
const CsvHeader kStockCsvHeader = kStockColumns;
// The first twelve columns come from the voucher and the last eight from one of its entries.
constexpr std::string_view kVoucherColumns[] = {
    "tally_id",       "voucher_type", "voucher_number", "voucher_date",
    "party_name",     "amount",       "narration",      "reference_number",
    "reference_date", "is_cancelled", "bill_to_name",   "ship_to_name",
    "ledger_name",    "debit",        "credit",         "item_name",
    "quantity",       "rate",         "line_amount",    "sort_order"};
const CsvHeader kVoucherCsvHeader = kVoucherColumns;
constexpr std::string_view kOutstandingColumns[] = {"party_name", "bill_type", "bill_number",
                                                    "bill_date",  "due_date",  "pending_amount"};
const CsvHeader kOutstandingCsvHeader = kOutstandingColumns;

void AppendCsvHeader(std::string& out, CsvHeader header) {
  for (const std::string_view name : header) {
    AppendCsvField(out, name);
    out += ',';
  }
  EndLine(out);
}

void AppendCsvRows(std::string& out, const tally::Ledger& l) {
  // Both is_party and party_type come from this one value, so the two columns cannot contradict
  // each other.
  const std::string party = LedgerPartyType(l);
  AppendLine(out, l.tally_guid, l.name, l.parent, FormatFixed(l.opening_balance, 2),
             FormatFixed(l.closing_balance, 2), Bool(!party.empty()), party, l.gstin, l.phone, l.email,
             l.address, FormatOptionalFixed(l.credit_limit, 2),
             l.credit_days ? std::to_string(*l.credit_days) : std::string());
}

Status AppendCsvRows(std::string& out, const tally::StockItem& s) {
  // The checks ignore surrounding white space, but the fields are written as they were received.
  if (TrimSpace(s.tally_id).empty()) return Error("stock item " + Quote(s.name) + " is missing tallyId");
  if (TrimSpace(s.name).empty()) return Error("stock item " + Quote(s.tally_id) + " is missing name");
  AppendLine(out, s.tally_id, s.name, s.category, s.unit, s.godown, FormatFixed(s.closing_balance, 3),
             FormatFixed(s.closing_value, 2), FormatOptionalFixed(s.reorder_level, 3));
  return Ok();
}

Status AppendCsvRows(std::string& out, const tally::Voucher& v) {
  if (v.entries.empty()) return Error("voucher " + v.tally_guid + " is missing component entries");
  // One line per entry, with the voucher's own fields repeated: three entries make three lines
  // with the same tally_id. "amount" holds the voucher's figure each time and "line_amount" the
  // entry's, so adding up "amount" over the lines would count the voucher three times.
  for (const tally::VoucherEntry& e : v.entries) {
    AppendLine(out, v.tally_guid, v.voucher_type, v.voucher_number, v.date, v.party_name,
               FormatFixed(v.amount, 2), v.narration, v.reference_number, v.reference_date,
               Bool(v.is_cancelled), v.bill_to_name, v.ship_to_name, e.ledger_name, FormatFixed(e.debit, 2),
               FormatFixed(e.credit, 2), e.item_name, FormatFixed(e.quantity, 3), FormatFixed(e.rate, 2),
               FormatFixed(e.amount, 2), std::to_string(e.sort_order));
  }
  return Ok();
}

void AppendCsvRows(std::string& out, const tally::OutstandingBill& b) {
  // The bill's amount goes out under the column name "pending_amount".
  AppendLine(out, b.party_name, b.bill_type, b.bill_number, b.bill_date, b.due_date,
             FormatFixed(b.amount, 2));
}

}  // namespace brenvault::sync
