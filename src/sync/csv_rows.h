// The bulk CSV form: quoting, fixed decimals, and the header and rows of each category.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tally/records.h"

namespace brenvault::sync {

// Appends one field, quoted when it holds a comma, quote, CR or LF, starts with white space, or is "\.".
void AppendCsvField(std::string& line, std::string_view field);
// Fixed-point with `decimals` digits, ties to even, "-" kept for negative zero.
std::string FormatFixed(double value, int decimals);
std::string FormatOptionalFixed(const std::optional<double>& value, int decimals);
// "customer", "supplier", "both" or "".
std::string LedgerPartyType(const tally::Ledger& ledger);

using CsvHeader = std::span<const std::string_view>;

// Each appends the complete lines (ending in "\n") for one record; validation errors stop the export.
extern const CsvHeader kLedgerCsvHeader;
extern const CsvHeader kStockCsvHeader;
extern const CsvHeader kVoucherCsvHeader;
extern const CsvHeader kOutstandingCsvHeader;
void AppendCsvRows(std::string& out, const tally::Ledger& ledger);
[[nodiscard]] Status AppendCsvRows(std::string& out, const tally::StockItem& item);
[[nodiscard]] Status AppendCsvRows(std::string& out, const tally::Voucher& voucher);
void AppendCsvRows(std::string& out, const tally::OutstandingBill& bill);
void AppendCsvHeader(std::string& out, CsvHeader header);

}  // namespace brenvault::sync
