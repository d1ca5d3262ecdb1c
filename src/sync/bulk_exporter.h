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

  // The folder the per-export temporary folders are made in.
  [[nodiscard]] const std::string& TempRoot() const { return temp_root_; }

 private:
  template <typename Record>
  Result<int64_t> Export(const char* category, const std::vector<Record>& records,
                         const std::string& upload_url);
  [[nodiscard]] Status Upload(const std::string& path, const std::string& upload_url);
  // Removes the export folders of this account that earlier, killed runs left behind.
  void RemoveLeftovers() const;

  Logger logger_;
  std::shared_ptr<net::HttpClient> http_;
  std::string temp_root_;
};

}  // namespace brenvault::sync
