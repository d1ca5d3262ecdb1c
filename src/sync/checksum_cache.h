// "checksums.json": per company, one checksum per data category over the list last sent, and the
// instants of the last update and the last complete check.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "core/time_text.h"
#include "logging/logger.h"

namespace brenvault::sync {

struct CompanyChecksums {
  std::string groups;
  std::string ledgers;
  std::string vouchers;
  std::string stock;
  std::string outstanding;
  std::string profit_and_loss;
  std::string last_updated;
  std::string last_checked;
};

class ChecksumCache {
 public:
  ChecksumCache(std::string data_dir, const Logger& logger, Clock clock = SystemClock());

  void Reload();
  // "" for an unknown company or a category word that is none of the six.
  [[nodiscard]] std::string GetChecksum(const std::string& company_id, const std::string& category) const;
  void SetChecksum(const std::string& company_id, const std::string& category, const std::string& checksum);
  [[nodiscard]] std::string GetLastChecked(const std::string& company_id) const;
  void UpdateLastChecked(const std::string& company_id);

 private:
  void LoadLocked();
  void SaveLocked();

  mutable std::shared_mutex mutex_;
  std::string path_;
  std::map<std::string, CompanyChecksums> data_;
  Logger logger_;
  Clock clock_;
};

}  // namespace brenvault::sync
