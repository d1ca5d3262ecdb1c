// Writes one category's records to a temporary CSV file, streams it to a presigned address and
// removes it again, whatever happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "tally/records.h"

namespace brenvault::sync {

class BulkExporter;

// One category's CSV file, written as records arrive and uploaded once complete, so no list of all
// records is ever needed. The first failure is kept and answered by Upload: a caller may go on
// feeding records (they are dropped) and learns of it at the point the file would be sent.
class CsvExport {
 public:
  CsvExport(CsvExport&&) noexcept;
  CsvExport& operator=(CsvExport&&) noexcept;
  ~CsvExport();

  void Add(const tally::Ledger& ledger);
  void Add(const tally::StockItem& item);
  void Add(const tally::Voucher& voucher);
  void Add(const tally::OutstandingBill& bill);
  // Closes the file and streams it to the address; the count is of rows (voucher entries).
  [[nodiscard]] Result<int64_t> Upload(const std::string& upload_url);

 private:
  friend class BulkExporter;
  struct State;
  explicit CsvExport(std::unique_ptr<State> state);
  template <typename Record>
  void AddRecord(const Record& record);

  std::unique_ptr<State> state_;
};

class BulkExporter {
 public:
  // `http` is the program's client; `temp_root` is the system's temporary folder unless a test
  // names another. Each export writes into a fresh private folder there and removes it afterwards.
  BulkExporter(const Logger& logger, std::shared_ptr<net::HttpClient> http, std::string temp_root = "");

  [[nodiscard]] Result<int64_t> ExportLedgers(const std::vector<tally::Ledger>& ledgers,
                                              const std::string& upload_url);
  [[nodiscard]] Result<int64_t> ExportStock(const std::vector<tally::StockItem>& items,
                                            const std::string& upload_url);
  // The count is of rows (voucher entries), not of vouchers.
  [[nodiscard]] Result<int64_t> ExportVouchers(const std::vector<tally::Voucher>& vouchers,
                                               const std::string& upload_url);
  [[nodiscard]] Result<int64_t> ExportOutstanding(const std::vector<tally::OutstandingBill>& bills,
                                                  const std::string& upload_url);
  // The voucher file of an initial sync, fed window by window, then uploaded like ExportVouchers.
  [[nodiscard]] CsvExport BeginVoucherExport();
  [[nodiscard]] Result<int64_t> FinishVoucherExport(CsvExport& file, size_t vouchers,
                                                    const std::string& upload_url);

  // The folder the per-export temporary folders are made in.
  [[nodiscard]] const std::string& TempRoot() const { return temp_root_; }

 private:
  friend class CsvExport;
  template <typename Record>
  Result<int64_t> Export(const char* category, const std::vector<Record>& records,
                         const std::string& upload_url);
  template <typename Record>
  [[nodiscard]] CsvExport Begin(const char* category);
  [[nodiscard]] Status Upload(const std::string& path, const std::string& upload_url);
  // Removes the export folders of this account that earlier, killed runs left behind.
  void RemoveLeftovers() const;

  Logger logger_;
  std::shared_ptr<net::HttpClient> http_;
  std::string temp_root_;
};

}  // namespace brenvault::sync
