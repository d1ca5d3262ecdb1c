/*
 * Resolves a company name to the identifier of its cloud company and wraps the signed /companies
 * requests needed for that. LinkCompany answers from the mapping kept in the store when it can.
 * Otherwise it lists the companies, looks for an equal name, creates a company if none is found,
 * and then stores the identifier for the next call. A pairing check comes before the requests, and
 * the answers are read by ParseCompany, so list, lookup and creation share one object shape.
 */
#include "api/company_service.h"

#include "config/store.h"
#include "core/json_read.h"

namespace brenvault::api {
namespace {

// The reads are chained and judged once after Done, so a partly filled company never leaves this
// function: the caller gets either the whole record or the error.
Result<CloudCompany> ParseCompany(const nlohmann::json& j) {
  CloudCompany company;
  Status read = FieldReader(j)
                    .Text("id", company.id)
                    .Text("name", company.name)
                    .Text("tally_license", company.tally_license)
                    .Text("tally_serial_number", company.tally_serial_number)
                    .OptionalText("last_sync_at", company.last_sync_at)
                    .Done();
  if (!read) return read.error();
  return company;
}

Result<CloudCompany> ParseCompanyBody(const std::string& body) {
  auto document = ParseJsonBody(body);
  if (!document) return document.error();
  return ParseCompany(*document);
}

}  // namespace

CompanyService::CompanyService(Client& client, Store& store, const Logger& logger)
    : client_(client), store_(store), logger_(logger.With({{"component", "CompanyService"}})) {}

// Called before a request is made, so an unpaired connector gets kUnauthorized without any network
// traffic.
Status CompanyService::RequirePaired() const {
  if (!store_.IsPaired())
    return Error("not authenticated. Please pair the connector first", ErrorCode::kUnauthorized);
  return Ok();
}

Result<std::vector<CloudCompany>> CompanyService::GetCompanies() {
  logger_.Info("Fetching companies from backend");
  if (Status paired = RequirePaired(); !paired) return paired.error();
  auto body = client_.DoSignedRequest("GET", "/companies");
  if (!body) {
    logger_.Error("Failed to fetch companies", {{"error", body.error()}});
    return body.error();
  }
  auto document = ParseJsonBody(*body);
  if (!document) return document.error();
  std::vector<CloudCompany> companies;
  // JSON null is an empty list; any other value that is not an array cannot be one.
  const bool null_body = ParseJsonBounded(*body).is_null();
  if (!document->is_array()) {
    if (!null_body) return Error("cannot decode a " + std::string(document->type_name()) + " as a list");
  } else {
    // One entry that cannot be read fails the whole call instead of being skipped, so a successful
    // result is never a silently shortened list.
    for (const nlohmann::json& item : *document) {
      auto company = ParseCompany(item);
      if (!company) return company.error();
      companies.push_back(std::move(*company));
    }
  }
  logger_.Info("Found companies in backend", {{"count", companies.size()}});
  return companies;
}

Result<CloudCompany> CompanyService::GetCompanyByID(const std::string& id) {
  if (Status paired = RequirePaired(); !paired) return paired.error();
  auto body = client_.DoSignedRequest("GET", "/companies/" + id);
  if (!body) {
    logger_.Error("Failed to fetch company by ID", {{"companyID", id}, {"error", body.error()}});
    return body.error();
  }
  return ParseCompanyBody(*body);
}

Result<CloudCompany> CompanyService::CreateCompany(const std::string& name) {
  logger_.Info("Creating company in backend", {{"name", name}});
  if (Status paired = RequirePaired(); !paired) return paired.error();
  JsonWriter json = BodyWriter();
  json.BeginObject().Member("name", name).EndObject();
  auto body = client_.DoSignedRequest("POST", "/companies", RequestBody::FromWriter(std::move(json)));
  if (!body) {
    logger_.Error("Failed to create company", {{"error", body.error()}});
    return body.error();
  }
  // The request carries only the name; the identifier is assigned by the cloud and is known only
  // from this answer.
  auto company = ParseCompanyBody(*body);
  if (!company) return company.error();
  logger_.Info("Company created", {{"id", company->id}});
  return company;
}

Result<CloudCompany> CompanyService::FindOrCreateCompany(const std::string& name) {
  auto companies = GetCompanies();
  if (companies) {
    // Names are compared byte for byte, so "Acme" and "ACME" count as different companies. If
    // several entries share the name, the first one in the order of the answer wins.
    for (const CloudCompany& company : *companies) {
      if (company.name == name) {
        logger_.Info("Company already exists", {{"id", company.id}});
        return company;
      }
    }
  }
  return CreateCompany(name);
}

Result<std::string> CompanyService::LinkCompany(const std::string& tally_name) {
  const std::string cached = store_.GetCachedCompanyID(tally_name);
  // An empty string stands for "no mapping stored". A hit returns before the pairing check and
  // without a request, so the stored identifier is not compared with the cloud's list.
  if (!cached.empty()) {
    logger_.Info("Company linked (cached)", {{"tally", tally_name}, {"backend", cached}});
    return cached;
  }
  auto company = FindOrCreateCompany(tally_name);
  if (!company) return company.error();
  // Reached only once an identifier is known, so a failed lookup or creation leaves the mapping as
  // it was and the next call tries again.
  store_.SetCachedCompanyID(tally_name, company->id);
  logger_.Info("Company linked (resolved)", {{"tally", tally_name}, {"backend", company->id}});
  return company->id;
}

}  // namespace brenvault::api
