/*
 * Turns the sync status and Tally's company records into JSON and back. Each writer has a matching
 * reader, tied to it only by the key names, so a renamed key has to change in both. The readers
 * start from a default record, fill in what they find and discard FieldReader's result, so they
 * return a record rather than an error. Optional parts are left out when writing, and their
 * absence reads back as the default.
 */
#include "records/status_records.h"

#include "core/json_read.h"

namespace brenvault {

// The caller's writer receives one complete object. Each BeginObject and BeginArray needs its own
// end call on every path, which is why the optional blocks open and close within their own
// condition.
void WriteJson(JsonWriter& json, const SyncStatus& s) {
  json.BeginObject().Member("isRunning", s.is_running).Member("lastSyncAt", s.last_sync_at);
  json.Member("lastSyncStatus", s.last_sync_status).Member("lastError", s.last_error);
  json.Member("itemsSynced", s.items_synced);
  if (s.progress) {
    json.Key("progress").BeginObject().Member("companyIndex", s.progress->company_index);
    json.Member("companyCount", s.progress->company_count).Member("company", s.progress->company);
    json.Member("category", s.progress->category);
    // Each of the three stands alone, and a missing key means unknown. A known zero is still
    // written, so 0 done remains distinct from no count.
    if (s.progress->done) json.Member("done", *s.progress->done);
    if (s.progress->total) json.Member("total", *s.progress->total);
    if (s.progress->seconds_left) json.Member("secondsLeft", *s.progress->seconds_left);
    json.EndObject();
  }
  // An empty list and a missing key mean the same: both read back as an empty vector.
  if (!s.tally_access.empty()) {
    json.Key("tally").BeginArray();
    for (const TallyAccess& access : s.tally_access) {
      json.BeginObject().Member("company", access.company).Member("scope", access.scope);
      json.Member("reason", access.reason).Member("items", access.items);
      if (!access.advice.empty()) json.Member("advice", access.advice);
      json.Key("timesMs").BeginObject().Member("total", access.times.total_ms);
      json.Member("tallyVouchers", access.times.tally_vouchers_ms);
      json.Member("voucherFile", access.times.voucher_file_ms);
      // The first EndObject closes "timesMs", the next one the company's entry.
      json.Member("cloudImport", access.times.cloud_import_ms).EndObject();
      json.EndObject();
    }
    json.EndArray();
  }
  if (s.package_update) json.Member("packageUpdate", *s.package_update);
  if (s.refused_release) json.Member("refusedRelease", *s.refused_release);
  if (s.release_signed_by) json.Member("releaseSignedBy", *s.release_signed_by);
  // Left out when false, which is also the value a reader starts from.
  if (s.test_build) json.Member("testBuild", true);
  json.EndObject();
}

SyncStatus ReadSyncStatus(const nlohmann::json& payload) {
  SyncStatus status;
  (void)FieldReader(payload)
      .Bool("isRunning", status.is_running)
      .OptionalText("lastSyncAt", status.last_sync_at)
      .Text("lastSyncStatus", status.last_sync_status)
      .OptionalText("lastError", status.last_error)
      .Int("itemsSynced", status.items_synced)
      .OptionalText("packageUpdate", status.package_update)
      .OptionalText("refusedRelease", status.refused_release)
      .OptionalText("releaseSignedBy", status.release_signed_by)
      .Bool("testBuild", status.test_build)
      .Done();
  // The nested parts are looked up by hand. A payload that is not an object yields end(), and so
  // counts as having no progress.
  const auto progress = payload.is_object() ? payload.find("progress") : payload.end();
  if (progress != payload.end() && progress->is_object()) {
    SyncProgress read;
    (void)FieldReader(*progress)
        .Int("companyIndex", read.company_index)
        .Int("companyCount", read.company_count)
        .Text("company", read.company)
        .Text("category", read.category)
        .OptionalInt("done", read.done)
        .OptionalInt("total", read.total)
        .OptionalInt("secondsLeft", read.seconds_left)
        .Done();
    // Set whenever "progress" is an object, whatever its fields held, so its presence alone says
    // that a sync reported progress. A null or a number there leaves it empty.
    status.progress = std::move(read);
  }
  const auto tally = payload.is_object() ? payload.find("tally") : payload.end();
  if (tally != payload.end() && tally->is_array()) {
    for (const nlohmann::json& entry : *tally) {
      // A new record for each entry, so nothing carries over from the company before. Entries are
      // added in array order, including any whose fields could not be read.
      TallyAccess access;
      (void)FieldReader(entry)
          .Text("company", access.company)
          .Text("scope", access.scope)
          .Text("reason", access.reason)
          .Int("items", access.items)
          .Text("advice", access.advice)
          .Done();
      // Without a "timesMs" object the times stay zero, the same value as for a run that had no
      // such part.
      if (const auto times = entry.find("timesMs"); times != entry.end() && times->is_object()) {
        (void)FieldReader(*times)
            .Int("total", access.times.total_ms)
            .Int("tallyVouchers", access.times.tally_vouchers_ms)
            .Int("voucherFile", access.times.voucher_file_ms)
            .Int("cloudImport", access.times.cloud_import_ms)
            .Done();
      }
      status.tally_access.push_back(std::move(access));
    }
  }
  return status;
}

void WriteJson(JsonWriter& json, const TallyCompany& company) {
  json.BeginObject().Member("name", company.name).Member("startDate", company.start_date);
  json.Member("endDate", company.end_date).EndObject();
}

// Returns a company even when fields are missing; those keep their empty text, so a caller that
// needs a name has to check for it.
TallyCompany ReadTallyCompany(const nlohmann::json& payload) {
  TallyCompany company;
  (void)FieldReader(payload)
      .Text("name", company.name)
      .Text("startDate", company.start_date)
      .Text("endDate", company.end_date)
      .Done();
  return company;
}

}  // namespace brenvault
