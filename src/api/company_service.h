// Linking Tally companies to cloud companies: the mapping cache first, then the account's list,
// then creating the company.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/client.h"

namespace brenvault::api {

struct CloudCompany {
  std::string id;
  std::string name;
  std::string tally_license;
  std::string tally_serial_number;
  std::optional<std::string> last_sync_at;
};

class CompanyService {
 public:
  CompanyService(Client& client, Store& store, const Logger& logger);

  [[nodiscard]] Result<std::vector<CloudCompany>> GetCompanies();
  [[nodiscard]] Result<CloudCompany> GetCompanyByID(const std::string& id);
  [[nodiscard]] Result<CloudCompany> CreateCompany(const std::string& name);
  [[nodiscard]] Result<CloudCompany> FindOrCreateCompany(const std::string& name);
  // The cloud company identifier for a Tally company name, cached in the configuration.
  [[nodiscard]] Result<std::string> LinkCompany(const std::string& tally_name);

 private:
  [[nodiscard]] Status RequirePaired() const;

  Client& client_;
  Store& store_;
  Logger logger_;
};

}  // namespace brenvault::api
