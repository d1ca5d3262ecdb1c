// The sync and bulk-import endpoints: typed, signed requests for one cloud company.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "tally/records.h"

namespace brenvault::api {

struct DeletedRecord {  // DeletedLedger and DeletedVoucher alike
  std::string tally_guid;
};
using DeletedLedger = DeletedRecord;
using DeletedVoucher = DeletedRecord;

struct PresignedUploadURLResponse {
  std::string url;
  std::string object_path;
};

struct BulkImportManifestItem {
  std::string type;
  std::string object_path;
};

struct BulkImportResponse {
  std::string import_id;
  std::string status;
};

struct BulkImportStatusResponse {
  std::string import_id;
  std::string status;
  int64_t progress = 0;
  std::string error;
};

struct BulkImportBatchResponse {
  std::string batch_id;
  std::string status;
};

struct BulkImportBatchStatusResponse {
  std::string batch_id;
  std::string status;
  int64_t progress = 0;
  std::string error;
};

void WriteJson(JsonWriter& json, const DeletedRecord& record);
void WriteJson(JsonWriter& json, const BulkImportManifestItem& record);

// {"items": [...]} for a list of records of one category; an absent list is written as null.
template <typename Record>
RequestBody ItemsBody(const std::vector<Record>* items) {
  JsonWriter json = BodyWriter();
  json.BeginObject().Key("items");
  if (items == nullptr) {
    json.Null();
  } else {
    json.BeginArray();
    for (const Record& item : *items) {
      using tally::WriteJson;
      WriteJson(json, item);
    }
    json.EndArray();
  }
  json.EndObject();
  return RequestBody::FromWriter(std::move(json));
}

template <typename Record>
Status SyncDataSignedWithCompany(Client& client, const std::string& path, const std::string& company,
                                 const std::vector<Record>& items) {
  auto sent = client.DoSignedRequestWithCompany("POST", path, company, ItemsBody(&items));
  if (!sent) return sent.error();
  return Ok();
}

Status SyncDeletedVouchers(Client& client, const std::string& company,
                           const std::vector<DeletedVoucher>& items);
Status SyncDeletedLedgers(Client& client, const std::string& company,
                          const std::vector<DeletedLedger>& items);
// The GUIDs the cloud holds, trimmed, without blanks or duplicates, in ascending byte order.
Result<std::vector<std::string>> GetVoucherBaseline(Client& client, const std::string& company);
// Sends the report with an empty row list when it has none; no report is an error.
Status SyncProfitAndLossReport(Client& client, const std::string& company,
                               tally::ProfitAndLossReport* report);
Status UpdateSyncTimestampForCompany(Client& client, const std::string& company);
Result<PresignedUploadURLResponse> GetPresignedUploadURL(Client& client, const std::string& company,
                                                         const std::string& type);
Result<BulkImportResponse> TriggerBulkImport(Client& client, const std::string& company,
                                             const std::string& object_path, const std::string& type);
Result<BulkImportResponse> TriggerBulkImportWithMode(Client& client, const std::string& company,
                                                     const std::string& object_path, const std::string& type,
                                                     const std::string& mode);
Result<BulkImportStatusResponse> GetBulkImportStatus(Client& client, const std::string& company,
                                                     const std::string& import_id);
Result<BulkImportBatchResponse> TriggerBulkImportBatch(Client& client, const std::string& company,
                                                       const std::vector<BulkImportManifestItem>& imports);
Result<BulkImportBatchStatusResponse> GetBulkImportBatchStatus(Client& client, const std::string& company,
                                                               const std::string& batch_id);

// The normal form of a GUID list: trimmed, blanks dropped, duplicates removed, ascending byte order.
std::vector<std::string> NormalizeVoucherBaselineGUIDs(const std::vector<std::string>& guids);

}  // namespace brenvault::api
