/*
 * Builds the sync and bulk-import requests for one cloud company and turns the answers into typed
 * results. The plain sync calls post a body and report only whether the request succeeded. The
 * calls that return data pass the client's result through Decode, which parses the JSON, hands it
 * to a small parser for that answer and labels an error with the stage that failed. For bulk
 * imports, an upload URL request yields an object path, a trigger call takes object paths and
 * returns an identifier, and a status call takes that identifier.
 */
#include "api/endpoints.h"

#include <algorithm>

#include "core/json_read.h"
#include "core/text.h"

namespace brenvault::api {
namespace {

// Parse must return a Result, and that type becomes the return type here. Two labels keep the
// stages apart: request_context marks a request that failed, while parse_context marks both a body
// that is not valid JSON and valid JSON whose fields do not fit. For an import trigger these are
// "failed to trigger bulk import" and "failed to parse import response".
template <typename Parse>
auto Decode(const Result<std::string>& body, const char* request_context, const char* parse_context,
            Parse parse) -> decltype(parse(std::declval<const nlohmann::json&>())) {
  if (!body) return body.error().Wrap(request_context);
  auto document = ParseJsonBody(*body);
  if (!document) return document.error().Wrap(parse_context);
  auto parsed = parse(*document);
  if (!parsed) return parsed.error().Wrap(parse_context);
  return parsed;
}

// Import and batch status answers differ only in the name of their identifier.
template <typename StatusResponse>
Result<StatusResponse> ParseStatus(const nlohmann::json& j, std::string& (*id_of)(StatusResponse&),
                                   const char* id_key) {
  // The accessor id_of returns a reference into r, so the reader stores the identifier directly in
  // import_id or batch_id. The status text is not interpreted: an import that the cloud reports as
  // failed still gives a successful Result, and callers have to look at status and error
  // themselves.
  StatusResponse r;
  Status read = FieldReader(j)
                    .Text(id_key, id_of(r))
                    .Text("status", r.status)
                    .Int("progress", r.progress)
                    .Text("error", r.error)
                    .Done();
  if (!read) return read.error();
  return r;
}

// Passing one of these accessors to ParseStatus also selects its template argument: ImportIDOf
// makes StatusResponse a BulkImportStatusResponse. It has to go with the matching key, "importId"
// here and "batchId" for the other.
std::string& ImportIDOf(BulkImportStatusResponse& r) { return r.import_id; }
std::string& BatchIDOf(BulkImportBatchStatusResponse& r) { return r.batch_id; }

Result<BulkImportResponse> ParseImport(const nlohmann::json& j) {
  BulkImportResponse r;
  if (Status read = FieldReader(j).Text("importId", r.import_id).Text("status", r.status).Done(); !read) {
    return read.error();
  }
  return r;
}

}  // namespace

// ItemsBody finds this overload through the namespace of DeletedRecord, because its
// using-declaration for tally::WriteJson hides the other names in ordinary lookup. The function
// therefore has to stay in the same namespace as the record.
void WriteJson(JsonWriter& json, const DeletedRecord& record) {
  json.BeginObject().Member("tallyGuid", record.tally_guid).EndObject();
}

void WriteJson(JsonWriter& json, const BulkImportManifestItem& record) {
  json.BeginObject().Member("type", record.type).Member("objectPath", record.object_path).EndObject();
}

// An empty list is still posted, as {"items":[]}. DeletedVoucher and DeletedLedger are the same
// type, so the compiler does not notice a ledger list passed here; only the path tells the cloud
// which kind is meant.
Status SyncDeletedVouchers(Client& client, const std::string& company,
                           const std::vector<DeletedVoucher>& items) {
  return SyncDataSignedWithCompany(client, "/sync/vouchers/deleted", company, items);
}

Status SyncDeletedLedgers(Client& client, const std::string& company,
                          const std::vector<DeletedLedger>& items) {
  return SyncDataSignedWithCompany(client, "/sync/ledgers/deleted", company, items);
}

std::vector<std::string> NormalizeVoucherBaselineGUIDs(const std::vector<std::string>& guids) {
  std::vector<std::string> normal;
  normal.reserve(guids.size());
  for (const std::string& guid : guids) {
    const std::string_view trimmed = TrimSpace(guid);
    if (!trimmed.empty()) normal.emplace_back(trimmed);
  }
  // Sorting has to come first, since std::unique drops only neighbouring duplicates. The input " b
  // ", "a", "", "b" is trimmed to "b", "a", "b", sorted to "a", "b", "b" and reduced to "a", "b".
  // Letter case counts, so "AB" and "ab" both stay.
  std::sort(normal.begin(), normal.end());
  normal.erase(std::unique(normal.begin(), normal.end()), normal.end());
  return normal;
}

Result<std::vector<std::string>> GetVoucherBaseline(Client& client, const std::string& company) {
  return Decode(client.DoSignedRequestWithCompany("GET", "/sync/vouchers/baseline", company),
                "failed to fetch voucher baseline", "failed to parse voucher baseline response",
                [](const nlohmann::json& j) -> Result<std::vector<std::string>> {
                  std::vector<std::string> guids;
                  const nlohmann::json* items = FindMember(j, "items");
                  // A missing or null "items" means that the cloud holds no vouchers, which is a
                  // valid empty baseline. Any other value that is not a list is an error, so a
                  // malformed answer is not mistaken for an empty one.
                  if (items == nullptr || items->is_null()) return guids;
                  if (!items->is_array()) return Error("member \"items\" is not a list");
                  for (const nlohmann::json& item : *items) {
                    std::string guid;
                    // A single unreadable item fails the whole baseline rather than leaving a gap
                    // that would look like a voucher the cloud does not have.
                    if (Status read = FieldReader(item).Text("tallyGuid", guid).Done(); !read)
                      return read.error();
                    guids.push_back(std::move(guid));
                  }
                  return NormalizeVoucherBaselineGUIDs(guids);
                });
}

// The report itself is the top-level JSON value, without the "items" wrapper of the list calls. A
// null pointer returns before a request is made.
Status SyncProfitAndLossReport(Client& client, const std::string& company,
                               tally::ProfitAndLossReport* report) {
  if (report == nullptr) return Error("profit and loss report is nil");
  // Rows are a list already, so an empty report is sent with "rows":[].
  auto sent = client.DoSignedRequestWithCompany("POST", "/sync/reports/profit-and-loss", company,
                                                RequestBody::Of(*report));
  if (!sent) return sent.error();
  return Ok();
}

// Posts without a body: the company argument is all that the caller supplies, and no time is
// passed along.
Status UpdateSyncTimestampForCompany(Client& client, const std::string& company) {
  auto sent = client.DoSignedRequestWithCompany("POST", "/companies/sync-timestamp", company);
  if (!sent) return sent.error();
  return Ok();
}

Result<PresignedUploadURLResponse> GetPresignedUploadURL(Client& client, const std::string& company,
                                                         const std::string& type) {
  JsonWriter json = BodyWriter();
  json.BeginObject().Member("type", type).EndObject();
  return Decode(
      client.DoSignedRequestWithCompany("POST", "/sync/bulk/presigned-url", company,
                                        RequestBody::FromWriter(std::move(json))),
      "failed to get presigned upload url", "failed to parse presigned url response",
      [](const nlohmann::json& j) -> Result<PresignedUploadURLResponse> {
        PresignedUploadURLResponse r;
        if (Status read = FieldReader(j).Text("url", r.url).Text("objectPath", r.object_path).Done(); !read) {
          return read.error();
        }
        return r;
      });
}

// Passes an empty mode, which leaves the "mode" key out of the body instead of sending an empty
// value.
Result<BulkImportResponse> TriggerBulkImport(Client& client, const std::string& company,
                                             const std::string& object_path, const std::string& type) {
  return TriggerBulkImportWithMode(client, company, object_path, type, "");
}

Result<BulkImportResponse> TriggerBulkImportWithMode(Client& client, const std::string& company,
                                                     const std::string& object_path, const std::string& type,
                                                     const std::string& mode) {
  JsonWriter json = BodyWriter();
  // With an empty mode, object path "p" and type "t", the body is
  // {"objectPath":"p","skipAggregations":true,"type":"t"}. The flag is fixed, so both
  // single-import calls send it.
  json.BeginObject().MemberOmitEmpty("mode", mode).Member("objectPath", object_path);
  json.Member("skipAggregations", true).Member("type", type).EndObject();
  return Decode(client.DoSignedRequestWithCompany("POST", "/sync/bulk/import", company,
                                                  RequestBody::FromWriter(std::move(json))),
                "failed to trigger bulk import", "failed to parse import response", ParseImport);
}

// Asks once and returns that snapshot; waiting and repeating are left to the caller.
Result<BulkImportStatusResponse> GetBulkImportStatus(Client& client, const std::string& company,
                                                     const std::string& import_id) {
  return Decode(
      client.DoSignedRequestWithCompany("GET", "/sync/bulk/imports/" + import_id + "/status", company),
      "failed to get import status", "failed to parse status response",
      [](const nlohmann::json& j) { return ParseStatus(j, ImportIDOf, "importId"); });
}

Result<BulkImportBatchResponse> TriggerBulkImportBatch(Client& client, const std::string& company,
                                                       const std::vector<BulkImportManifestItem>& imports) {
  JsonWriter json = BodyWriter();
  json.BeginObject().Key("imports").BeginArray();
  // Items keep the caller's order, and an empty list is sent as "imports":[]. Unlike a single
  // import, this body has neither "mode" nor "skipAggregations".
  for (const BulkImportManifestItem& item : imports) WriteJson(json, item);
  json.EndArray().EndObject();
  return Decode(
      client.DoSignedRequestWithCompany("POST", "/sync/bulk/import-batch", company,
                                        RequestBody::FromWriter(std::move(json))),
      "failed to trigger bulk import batch", "failed to parse bulk import batch response",
      [](const nlohmann::json& j) -> Result<BulkImportBatchResponse> {
        BulkImportBatchResponse r;
        if (Status read = FieldReader(j).Text("batchId", r.batch_id).Text("status", r.status).Done(); !read) {
          return read.error();
        }
        return r;
      });
}

// Takes the batch_id returned by TriggerBulkImportBatch, not the identifier of a single import,
// and reports one status and one progress value for the whole batch.
Result<BulkImportBatchStatusResponse> GetBulkImportBatchStatus(Client& client, const std::string& company,
                                                               const std::string& batch_id) {
  return Decode(
      client.DoSignedRequestWithCompany("GET", "/sync/bulk/batches/" + batch_id + "/status", company),
      "failed to get bulk import batch status", "failed to parse bulk import batch status",
      [](const nlohmann::json& j) { return ParseStatus(j, BatchIDOf, "batchId"); });
}

}  // namespace brenvault::api
