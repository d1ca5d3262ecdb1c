#include "ipc/client.h"

#include "core/json_read.h"

namespace brenvault::ipc {
namespace {

const nlohmann::json& PayloadOf(const nlohmann::json& answer) {
  static const nlohmann::json kNull;
  const nlohmann::json* payload = FindMember(answer, "payload");
  return payload != nullptr ? *payload : kNull;
}

Status Acknowledged(const Result<nlohmann::json>& answer) {
  if (!answer) return answer.error();
  return Ok();
}

}  // namespace

Client::Client(const Logger& logger, std::shared_ptr<net::HttpClient> http, int port)
    : logger_(logger.With({{"component", "IPCClient"}})), port_(port), http_(std::move(http)) {}

Result<nlohmann::json> Client::Send(const Request& request) {
  net::HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = "http://127.0.0.1:" + std::to_string(port_);
  http_request.headers = {{"Content-Type", "application/json"}};
  http_request.body = EncodeRequest(request);
  http_request.timeout = std::chrono::seconds(30);
  std::string body;
  net::HttpHandlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Ok();
  };
  auto sent = http_->Send(http_request, handlers);
  if (!sent) return sent.error().Wrap("HTTP request failed");
  auto answer = DecodeResponse(body);
  if (!answer) return answer.error();
  std::string type, message;
  if (Status read = FieldReader(*answer).Text("type", type).Text("message", message).Done(); !read) {
    return read.error();
  }
  if (type == "ERROR") return Error(message);
  return answer;
}

Result<SyncStatus> Client::GetStatus() {
  auto answer = Send({"GET_STATUS", nullptr});
  if (!answer) return answer.error();
  return ReadSyncStatus(PayloadOf(*answer));
}

bool Client::IsAlive() { return GetStatus().ok(); }

Status Client::SyncNow() { return Acknowledged(Send({"SYNC_NOW", nullptr})); }

Result<ConnectorConfig> Client::GetConfig() {
  auto answer = Send({"GET_CONFIG", nullptr});
  if (!answer) return answer.error();
  ConnectorConfig config;
  MergeConfigValues(config, PayloadOf(*answer));
  return config;
}

Status Client::SetConfig(const nlohmann::json& payload) {
  return Acknowledged(Send({"SET_CONFIG", payload}));
}

Result<bool> Client::TestTally() {
  auto answer = Send({"TEST_TALLY", nullptr});
  if (!answer) return answer.error();
  const nlohmann::json& payload = PayloadOf(*answer);
  return payload.is_boolean() && payload.get<bool>();
}

Result<std::vector<TallyCompany>> Client::GetTallyCompanies() {
  auto answer = Send({"GET_TALLY_COMPANIES", nullptr});
  if (!answer) return answer.error();
  std::vector<TallyCompany> companies;
  const nlohmann::json& payload = PayloadOf(*answer);
  if (payload.is_array()) {
    for (const nlohmann::json& item : payload) companies.push_back(ReadTallyCompany(item));
  }
  return companies;
}

Status Client::CheckUpdates() { return Acknowledged(Send({"CHECK_UPDATES", nullptr})); }

}  // namespace brenvault::ipc
