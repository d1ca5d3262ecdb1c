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
