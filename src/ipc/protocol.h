// The control channel's records: one JSON request, one JSON answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/result.h"

namespace brenvault::ipc {

inline constexpr int kControlPort = 9123;

// The "type" of each request the service answers; the client, the service and the channel's
// server name them only through these.
namespace request_type {
inline constexpr const char* kGetStatus = "GET_STATUS";
inline constexpr const char* kGetConfig = "GET_CONFIG";
inline constexpr const char* kSetConfig = "SET_CONFIG";
inline constexpr const char* kSyncNow = "SYNC_NOW";
inline constexpr const char* kTestTally = "TEST_TALLY";
inline constexpr const char* kGetTallyCompanies = "GET_TALLY_COMPANIES";
inline constexpr const char* kCheckUpdates = "CHECK_UPDATES";
}  // namespace request_type

// The "type" of each answer.
namespace answer_type {
inline constexpr const char* kAcknowledged = "ACK";
inline constexpr const char* kStatus = "STATUS";
inline constexpr const char* kConfig = "CONFIG";
inline constexpr const char* kTallyConnected = "TALLY_CONNECTED";
inline constexpr const char* kTallyCompanies = "TALLY_COMPANIES";
inline constexpr const char* kError = "ERROR";
}  // namespace answer_type

// NOLINTNEXTLINE(bugprone-exception-escape): the JSON library's noexcept move is analysed as throwing.
struct Request {
  std::string type;
  nlohmann::json payload;  // an object, or null when absent
};

struct Response {
  std::string type;
  std::optional<std::string> payload_json;  // the payload already in wire form; absent when none
  std::string message;
};

Response ErrorResponse(std::string message);
// One JSON object and a line feed, "<", ">" and "&" escaped.
std::string EncodeResponse(const Response& response);
std::string EncodeRequest(const Request& request);
// Member names match regardless of letter case; anything after the first value is ignored.
[[nodiscard]] Result<Request> DecodeRequest(std::string_view body);
[[nodiscard]] Result<nlohmann::json> DecodeResponse(std::string_view body);

// Any JSON value in wire form (sorted keys, escapes, shortest floats).
void WriteJsonValue(JsonWriter& writer, const nlohmann::json& value);

}  // namespace brenvault::ipc
