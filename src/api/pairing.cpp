/*
 * Derives a stable fingerprint for this machine, asks the cloud for a pairing code, and checks
 * whether that code has been claimed. InitConnector sends the fingerprint and host name and
 * returns a poll token, which the caller passes to PollForClaimOnce, one request per call, until
 * the status is CLAIMED. Both report through the shared logger and write to the shared store, and
 * credentials reach that store only once all three are known to be present.
 */
#include "api/pairing.h"

#include "config/store.h"
#include "core/hash.h"
#include "core/json_read.h"
#include "platform/machine_identity.h"

namespace brenvault::api {
namespace {

// Mixed into the fingerprint so it says nothing about the installation identifier; never change it,
// or every machine gets a new fingerprint.
constexpr char kApplicationID[] = "brenvault-connector";

}  // namespace

std::string FingerprintFromMachineID(const std::string& machine_id) {
  // The outer hash runs over the hex text of the HMAC, not its raw bytes; hashing the raw bytes
  // instead would change the fingerprint of every machine.
  return Sha256Hex(HmacSha256Hex(machine_id, kApplicationID));
}

Result<std::string> GetFingerprint() {
  auto machine_id = platform::ReadMachineID();
  if (!machine_id) return machine_id.error().Wrap("failed to get machine ID");
  return FingerprintFromMachineID(*machine_id);
}

std::string GetMachineName() {
  const std::string name = platform::HostName();
  return name.empty() ? "Unknown-PC" : name;
}

std::string MaskPairingCode(const std::string& code) {
  // Codes of one or two characters are starred in full, since showing the first two would reveal
  // them, and the subtraction below cannot wrap. "AB12CD" becomes "AB****", "AB" becomes "**", and
  // an empty code stays empty.
  if (code.size() <= 2) return std::string(code.size(), '*');
  return code.substr(0, 2) + std::string(code.size() - 2, '*');
}

Status ValidateClaimedCredentials(const PollStatusResponse& response) {
  std::string missing;
  // Gathers all the missing names instead of stopping at the first: with only connector_id filled
  // in, the error ends in "api_key, api_secret". Names alone go into the text, not values.
  const auto note = [&](const std::string& value, const char* name) {
    if (!value.empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  note(response.connector_id, "connector_id");
  note(response.api_key, "api_key");
  note(response.api_secret, "api_secret");
  if (!missing.empty()) return Error("claimed connector response missing " + missing);
  return Ok();
}

PairingService::PairingService(Client& client, Store& store, const Logger& logger)
    : client_(client), store_(store), logger_(logger.With({{"component", "PairingService"}})) {}

Result<InitConnectorResponse> PairingService::InitConnector() {
  auto fingerprint = GetFingerprint();
  if (!fingerprint) return fingerprint.error().Wrap("failed to get fingerprint");
  const std::string machine_name = GetMachineName();
  // The store gets the fingerprint before the request is sent, so a failed request does not undo
  // it.
  store_.SetFingerprint(*fingerprint);
  logger_.Info("Initializing connector",
               {{"fingerprint", fingerprint->substr(0, 8) + "..."}, {"machineName", machine_name}});

  JsonWriter json = BodyWriter();
  json.BeginObject().Member("fingerprint", *fingerprint).Member("machine_name", machine_name).EndObject();
  auto body = client_.DoRequest("POST", "/connectors/init", RequestBody::FromWriter(std::move(json)));
  if (!body) return body.error().Wrap("failed to init connector");
  InitConnectorResponse response;
  auto document = ParseJsonBody(*body);
  // A body that does not parse and a field the reader refuses end in the same Status, so one check
  // covers both.
  Status read = document ? FieldReader(*document)
                               .Text("pairing_code", response.pairing_code)
                               .Text("poll_token", response.poll_token)
                               .Bool("restore_mode", response.restore_mode)
                               .Done()
                         : Status(document.error());
  if (!read) return read.error().Wrap("failed to parse response");
  // The code lets whoever types it first claim this connector: the log keeps only a hint of it.
  logger_.Info("Pairing code generated",
               {{"code", MaskPairingCode(response.pairing_code)}, {"restoreMode", response.restore_mode}});
  return response;
}

Result<PollStatusResponse> PairingService::PollForClaimOnce(const std::string& poll_token) {
  auto body = client_.DoRequestWithAuth("GET", "/connectors/poll", RequestBody(), "Bearer " + poll_token);
  if (!body) return body.error();
  PollStatusResponse response;
  auto document = ParseJsonBody(*body);
  Status read = document ? FieldReader(*document)
                               .Text("status", response.status)
                               .Text("connector_id", response.connector_id)
                               .Text("api_key", response.api_key)
                               .Text("api_secret", response.api_secret)
                               .Bool("restore_mode", response.restore_mode)
                               .Done()
                         : Status(document.error());
  if (!read) return read.error().Wrap("failed to parse response");
  // For other statuses nothing is stored and the response goes back as it came. A claim lacking a
  // credential turns into an error before the store is touched, so no partial set is saved.
  if (response.status == "CLAIMED") {
    if (Status valid = ValidateClaimedCredentials(response); !valid) return valid.error();
    store_.SetConnectorCredentials(response.connector_id, response.api_key, response.api_secret);
    logger_.Info("Connector claimed!", {{"connectorId", response.connector_id}});
  }
  return response;
}

}  // namespace brenvault::api
