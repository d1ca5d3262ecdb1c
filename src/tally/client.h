// The Tally gateway: every read of Tally goes through one Client, which posts XML requests and
// decodes the answers as they stream in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "tally/answer_check.h"
#include "tally/decoders.h"
#include "tally/records.h"
#include "tally/requests.h"

namespace brenvault {
class Store;
}

namespace brenvault::tally {

struct TallyAddress {
  std::string host;
  int64_t port = 0;
};

// Where the client gets its settings; read on every request, so a changed setting applies at once.
struct ClientSettings {
  std::function<TallyAddress()> address;
  std::function<std::string()> cached_company_name;  // may be empty
  std::chrono::milliseconds request_timeout{30000};  // the whole request, answer included
};

// What one answer was: its HTTP status and its size after cleaning.
struct AnswerStats {
  long status = 0;
  size_t cleaned_size = 0;
};

class Client {
 public:
  // `http` is the program's client, shared with everything else that talks HTTP.
  Client(ClientSettings settings, Logger logger, std::shared_ptr<net::HttpClient> http);

  [[nodiscard]] std::string TallyURL() const;
  bool TestConnection();
  [[nodiscard]] Result<std::vector<Company>> GetCompanies();
  [[nodiscard]] Result<std::vector<Group>> GetGroups(const std::string& company);
  // The company's last alteration IDs and books-from date: one small answer. An old Tally that does
  // not know them, or an answer that does not read, is an error.
  [[nodiscard]] Result<CompanyChangeProbe> GetCompanyChangeProbe(const std::string& company);
  // With a filter, only the ledgers whose alteration ID it admits.
  [[nodiscard]] Result<std::vector<Ledger>> GetLedgers(
      const std::string& company, const std::optional<AlterIDFilter>& filter = std::nullopt);
  [[nodiscard]] Result<LedgerScan> GetLedgerAlterIDScan(const std::string& company);
  // `passed_over` hears of the vouchers left out (cancelled ones, orders).
  [[nodiscard]] Result<std::vector<Voucher>> GetVouchers(
      const std::string& company, const std::string& from_date, const std::string& to_date,
      const std::optional<AlterIDFilter>& filter = std::nullopt,
      const std::function<void(const VoucherScanEntry&)>& passed_over = nullptr);
  // GetVouchers for answers too large to hold: each accepted voucher goes to `each` as soon as it is
  // decoded. On an error the caller must discard what it was given, so the all-or-nothing rule holds.
  [[nodiscard]] Status StreamVouchers(const std::string& company, const std::string& from_date,
                                      const std::string& to_date,
                                      const std::function<Status(Voucher&&)>& each);
  [[nodiscard]] Result<VoucherScan> GetVoucherAlterIDScan(const std::string& company,
                                                          const std::string& from_date,
                                                          const std::string& to_date);
  // The scan without keeping its rows: each goes to `each` as it is read. Answers whether the scan is
  // usable (false when every row had an unreadable ALTERID).
  [[nodiscard]] Result<bool> StreamVoucherAlterIDScan(
      const std::string& company, const std::string& from_date, const std::string& to_date,
      const std::function<void(const VoucherScanEntry&)>& each,
      const std::optional<AlterIDFilter>& filter = std::nullopt);
  // How many vouchers each day of the period holds (days without any are left out): a small answer
  // that lets a long history be cut into windows of a known size before any of them is asked for.
  [[nodiscard]] Result<std::vector<VoucherDayCount>> GetVoucherDayCounts(const std::string& company,
                                                                         const std::string& from_date,
                                                                         const std::string& to_date);
  // Tally's own fingerprints of the period's vouchers, per day or per month (periods without any are
  // left out): a few kilobytes that say which days changed.
  [[nodiscard]] Result<std::vector<VoucherFingerprint>> GetVoucherFingerprints(
      const std::string& company, const std::string& from_date, const std::string& to_date,
      FingerprintGrain grain, const std::optional<AlterIDFilter>& filter = std::nullopt);
  [[nodiscard]] Result<std::vector<StockItem>> GetStockItems(const std::string& company);
  [[nodiscard]] Result<std::vector<OutstandingBill>> GetOutstanding(const std::string& company);
  [[nodiscard]] Result<ProfitAndLossReport> GetProfitAndLoss(const std::string& company,
                                                             const std::string& from_date,
                                                             const std::string& to_date);

  // One outstanding-bills report ("Bills Receivable" or "Bills Payable") with its bill type.
  [[nodiscard]] Result<std::vector<OutstandingBill>> FetchOutstandingReport(const std::string& company,
                                                                            const std::string& report_name,
                                                                            const std::string& bill_type);

  // Posts a request and hands the cleaned answer, chunk by chunk, to `sink`. A transport failure
  // comes back worded for the user; an error from `sink` comes back as it is. An HTTP status other
  // than 200 is an error (kUnavailable) and its body reaches no sink, unless `any_status`.
  [[nodiscard]] Result<AnswerStats> SendRequest(const std::string& request,
                                                const std::function<Status(std::string_view)>& sink,
                                                bool any_status = false);

 private:
  struct Fetched;
  // What a request asked for: the shape its answer must have, and the company it named.
  struct Asked {
    AnswerShape shape;
    std::string_view company;
  };
  Fetched Fetch(const std::string& request, XmlDecoder& decoder, const Asked& asked,
                size_t keep_head_bytes = 0);
  void DebugXmlPreview(const std::string& operation, const std::string& company, const std::string& head,
                       size_t body_size) const;
  [[nodiscard]] Status FetchVouchers(const std::string& company, const std::string& from_date,
                                     const std::string& to_date, VouchersDecoder& decoder,
                                     const std::optional<AlterIDFilter>& filter = std::nullopt);
  [[nodiscard]] Result<GodownSnapshots> GetStockSummaryGodownSnapshots(const std::string& company,
                                                                       const std::vector<StockItem>& items);
  ClientSettings settings_;
  Logger logger_;
  std::shared_ptr<net::HttpClient> http_;
};

// The client of the service: host and port from the store, "component" = "TallyService".
Client NewClient(Store& store, const Logger& logger, std::shared_ptr<net::HttpClient> http,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// "YYYY-MM-DD" when the text reads as a request date, else the text trimmed.
std::string NormalizeReportDate(std::string_view text);

// The raw-answer preview limit: "TALLY_RAW_LOG_CHAR_LIMIT" when it is a whole number >= 0, else 4000.
size_t RawLogCharLimit();

}  // namespace brenvault::tally
