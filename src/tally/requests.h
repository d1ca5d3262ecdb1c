// The request texts the gateway posts to Tally, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/text.h"

namespace brenvault::tally {

std::string BuildVersionRequest();
// An empty (after trimming) company leaves SVCURRENTCOMPANY out.
std::string BuildGetCompaniesRequest(std::string_view company);
std::string BuildGetGroupsRequest(std::string_view company);
std::string BuildLedgerExportRequest(std::string_view company);
std::string BuildLedgerAlterIDScanRequest(std::string_view company);
[[nodiscard]] Result<std::string> BuildGetVouchersRequest(std::string_view company,
                                                          std::string_view from_date,
                                                          std::string_view to_date);
[[nodiscard]] Result<std::string> BuildVoucherAlterIDScanRequest(std::string_view company,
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
