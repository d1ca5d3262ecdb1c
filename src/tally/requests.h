// The request texts the gateway posts to Tally, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/text.h"
#include "tally/records.h"

namespace brenvault::tally {

// Records whose alteration ID lies above `above` and, when `up_to` is set, at most `up_to`. Tally
// applies it as a collection filter, so only those records are exported.
struct AlterIDFilter {
  int64_t above = 0;
  std::optional<int64_t> up_to;
};
// The TDL formula of the filter: "$AlterID > 10" or "$AlterID > 10 AND $AlterID <= 20".
std::string AlterIDFormula(const AlterIDFilter& filter);

std::string BuildVersionRequest();
// An empty (after trimming) company leaves SVCURRENTCOMPANY out.
std::string BuildGetCompaniesRequest(std::string_view company);
std::string BuildGetGroupsRequest(std::string_view company);
// With a filter, only the ledgers it admits.
std::string BuildLedgerExportRequest(std::string_view company,
                                     const std::optional<AlterIDFilter>& filter = std::nullopt);
std::string BuildLedgerAlterIDScanRequest(std::string_view company);
// The company's last alteration IDs and books-from date, for that company alone.
std::string BuildCompanyChangeProbeRequest(std::string_view company);
[[nodiscard]] Result<std::string> BuildGetVouchersRequest(
    std::string_view company, std::string_view from_date, std::string_view to_date,
    const std::optional<AlterIDFilter>& filter = std::nullopt);
[[nodiscard]] Result<std::string> BuildVoucherAlterIDScanRequest(
    std::string_view company, std::string_view from_date, std::string_view to_date,
    const std::optional<AlterIDFilter>& filter = std::nullopt);
// How many vouchers each day from `from_date` to `to_date` holds: Tally groups them itself, so the
// answer has a row per day that has vouchers, not a row per voucher.
// Per day or per month: the vouchers' count and the sums of their alteration IDs and number values.
[[nodiscard]] Result<std::string> BuildVoucherFingerprintsRequest(
    std::string_view company, std::string_view from_date, std::string_view to_date, FingerprintGrain grain,
    const std::optional<AlterIDFilter>& filter = std::nullopt);
[[nodiscard]] Result<std::string> BuildVoucherDayCountsRequest(std::string_view company,
                                                               std::string_view from_date,
                                                               std::string_view to_date);
std::string BuildStockItemsRequest(std::string_view company);
std::string BuildStockSummaryRequest(std::string_view company);
std::string BuildOutstandingRequest(std::string_view company, std::string_view report_name);
[[nodiscard]] Result<std::string> BuildProfitAndLossRequest(std::string_view company,
                                                            std::string_view from_date,
                                                            std::string_view to_date);

// A date error worded "<what> "given": <cause>", the given text quoted with escapes.
Error DateError(std::string_view what, std::string_view given, const Error& cause);

}  // namespace brenvault::tally
