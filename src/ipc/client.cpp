#include "ipc/client.h"

#include "core/json_read.h"
#include "ipc/channel_auth.h"
#include "platform/data_paths.h"
#include "platform/sockets.h"

namespace brenvault::ipc {
namespace {

// Returns a reference into `answer`, or to one shared null when there is no payload, so callers
// need no pointer check but must keep the answer alive while they use it.
const nlohmann::json& PayloadOf(const nlohmann::json& answer) {
  static const nlohmann::json kNull;
  const nlohmann::json* payload = FindMember(answer, "payload");
  return payload != nullptr ? *payload : kNull;
}

// Success means only that Send returned no error; the answer's type and payload are not looked at.
Status Acknowledged(const Result<nlohmann::json>& answer) {
  if (!answer) return answer.error();
  return Ok();
}

}  // namespace

Client::Client(const Logger& logger, std::shared_ptr<net::HttpClient> http, int port, std::string key_path)
    : logger_(logger.With({{"component", "IPCClient"}})),
      port_(port),
      key_path_(key_path.empty() ? ControlKeyPath(GetDataDir()) : std::move(key_path)),
      http_(std::move(http)) {}

Result<nlohmann::json> Client::Send(const Request& request) {
  auto key = ReadControlKey(key_path_);
  if (!key) return key.error().Wrap("HTTP request failed");
  // A program another account runs in the service's place learns nothing of the request, not even
  // its proof; nothing listening at all is the connection's own failure, below.
  if (Status owner = platform::CheckLoopbackListenerOwner(port_);
      !owner && !owner.error().Is(ErrorCode::kNotFound)) {
    logger_.Warn("[IPC] The control port is held by another account's program; nothing was sent",
                 {{"error", owner.error()}});
    return owner.error().Wrap("HTTP request failed");
  }
  auto nonce = NewNonce();
  if (!nonce) return nonce.error().Wrap("failed to make a request nonce");
  net::HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = "http://127.0.0.1:" + std::to_string(port_);
  http_request.body = EncodeRequest(request);
  // Taken once, after the body is final: the header and the proof must hold the same text, and two
  // clock readings could fall in different seconds, say 100 and 101, and fail the server's check.
  const std::string sent_at = RequestTimeNow();
  http_request.headers = {{"Content-Type", "application/json"},
                          {kNonceHeader, *nonce},
                          {kTimeHeader, sent_at},
                          {kProofHeader, RequestProof(*key, *nonce, sent_at, http_request.body)}};
  http_request.response_headers = {kProofHeader};
  http_request.timeout = std::chrono::seconds(30);
  std::string body;
  net::HttpHandlers handlers;
  // Chunks are only gathered here, since the proof covers the whole body and nothing may be parsed
  // before it is checked.
  handlers.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Ok();
  };
  auto sent = http_->Send(http_request, handlers);
  if (!sent) return sent.error().Wrap("HTTP request failed");
  // Whatever answers without the key's proof is not the connector's service (a program that took
  // the port while the service was down): nothing it says is acted on.
  if (!ProofsEqual(ResponseProof(*key, *nonce, body), sent->Header(kProofHeader))) {
    // The server's plain-text refusals, such as 403 for a wrong proof, are unsigned and end here
    // too; the logged status helps tell them apart.
    logger_.Warn("[IPC] Answer without the service's proof ignored", {{"status", sent->status}});
    return Error("the answer on the control channel did not come from the connector's service");
  }
  auto answer = DecodeResponse(body);
  if (!answer) return answer.error();
  std::string type, message;
  if (Status read = FieldReader(*answer).Text("type", type).Text("message", message).Done(); !read) {
    return read.error();
  }
  // The HTTP status is not consulted: a signed 400 is judged by its body's type, just as a 200 is.
  if (type == answer_type::kError) return Error(message);
  return answer;
}

Result<SyncStatus> Client::GetStatus() {
  auto answer = Send({request_type::kGetStatus, nullptr});
  if (!answer) return answer.error();
  return ReadSyncStatus(PayloadOf(*answer));
}

// Needs a full signed exchange, so false can also mean an unreadable key or an unproven answer.
bool Client::IsAlive() { return GetStatus().ok(); }

Status Client::SyncNow() { return Acknowledged(Send({request_type::kSyncNow, nullptr})); }

Result<ConnectorConfig> Client::GetConfig() {
  auto answer = Send({request_type::kGetConfig, nullptr});
  if (!answer) return answer.error();
  ConnectorConfig config;
  MergeConfigValues(config, PayloadOf(*answer));
  return config;
}

Status Client::SetConfig(const nlohmann::json& payload) {
  return Acknowledged(Send({request_type::kSetConfig, payload}));
}

Result<bool> Client::TestTally() {
  auto answer = Send({request_type::kTestTally, nullptr});
  if (!answer) return answer.error();
  const nlohmann::json& payload = PayloadOf(*answer);
  // The type test comes first because get<bool> throws on other types; a missing payload or the
  // number 1 gives false, not an error.
  return payload.is_boolean() && payload.get<bool>();
}

Result<std::vector<TallyCompany>> Client::GetTallyCompanies() {
  auto answer = Send({request_type::kGetTallyCompanies, nullptr});
  if (!answer) return answer.error();
  std::vector<TallyCompany> companies;
  const nlohmann::json& payload = PayloadOf(*answer);
  // Without an array the list stays empty and the call still succeeds.
  if (payload.is_array()) {
    for (const nlohmann::json& item : payload) companies.push_back(ReadTallyCompany(item));
  }
  return companies;
}

Status Client::CheckUpdates() { return Acknowledged(Send({request_type::kCheckUpdates, nullptr})); }

}  // namespace brenvault::ipc
