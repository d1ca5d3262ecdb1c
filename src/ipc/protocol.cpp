/*
 * Turns the channel's requests and answers into JSON text and back. The encoders write compact
 * JSON through JsonWriter, and WriteJsonValue walks a parsed value for them. Both decoders go
 * through FirstValue, which turns the parser's exceptions into error results. DecodeRequest then
 * insists on an object, while DecodeResponse hands on any value and leaves its shape to the
 * caller.
 */
#include "ipc/protocol.h"

#include <sstream>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace brenvault::ipc {
namespace {

// The first JSON value of a text; what follows it is ignored.
Result<nlohmann::json> FirstValue(std::string_view body) {
  // Depth is checked on the raw text, before the parser builds a value from it.
  if (Status shallow = CheckJsonDepth(body); !shallow) return shallow.error();
  nlohmann::json value;
  try {
    std::istringstream stream{std::string(body)};
    // Extraction stops after one value, where json::parse would reject the rest:
    // `{"type":"SYNC_NOW"} x` still reads as the object.
    stream >> value;
  } catch (const nlohmann::json::exception& error) {
    return Error(error.what(), ErrorCode::kInvalidInput);
  }
  return value;
}

}  // namespace

void WriteJsonValue(JsonWriter& writer, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      writer.BeginObject();
      for (const auto& [key, member] : value.items()) {
        writer.Key(key);
        WriteJsonValue(writer, member);
      }
      writer.EndObject();
      break;
    case nlohmann::json::value_t::array:
      writer.BeginArray();
      for (const auto& element : value) WriteJsonValue(writer, element);
      writer.EndArray();
      break;
    case nlohmann::json::value_t::string:
      writer.String(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      writer.Bool(value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      writer.Int(value.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from signed numbers because a value such as 18446744073709551615 does not fit
      // in int64_t.
      writer.Uint(value.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      writer.Double(value.get<double>());
      break;
    // Null lands here, and so do the library's binary and discarded kinds, which have no JSON
    // form.
    default:
      writer.Null();
  }
}

Response ErrorResponse(std::string message) {
  return Response{answer_type::kError, std::nullopt, std::move(message)};
}

std::string EncodeResponse(const Response& response) {
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  json.BeginObject().Member("type", response.type);
  // Raw text goes in as it stands, so payload_json must already be valid JSON.
  if (response.payload_json) json.Key("payload").Raw(*response.payload_json);
  json.MemberOmitEmpty("message", response.message).EndObject();
  return json.text() + "\n";
}

std::string EncodeRequest(const Request& request) {
  JsonWriter json(JsonStyle{.indent = false, .escape_html = true});
  json.BeginObject().Member("type", request.type);
  // A null, empty or non-object payload is dropped without an error: GET_STATUS with null becomes
  // `{"type":"GET_STATUS"}`.
  if (request.payload.is_object() && !request.payload.empty()) {
    json.Key("payload");
    WriteJsonValue(json, request.payload);
  }
  json.EndObject();
  return json.text();
}

Result<Request> DecodeRequest(std::string_view body) {
  auto value = FirstValue(body);
  if (!value) return value.error();
  if (!value->is_object()) return Error("a request is a JSON object", ErrorCode::kInvalidInput);
  Request request;
  if (Status read = FieldReader(*value).Text("type", request.type).Done(); !read) return read.error();
  // An explicit null counts as absent and leaves request.payload null; an array or a number is
  // refused.
  if (const nlohmann::json* payload = FindMember(*value, "payload");
      payload != nullptr && !payload->is_null()) {
    if (!payload->is_object())
      return Error("the payload of a request is a JSON object", ErrorCode::kInvalidInput);
    request.payload = *payload;
  }
  return request;
}

Result<nlohmann::json> DecodeResponse(std::string_view body) { return FirstValue(body); }

}  // namespace brenvault::ipc
