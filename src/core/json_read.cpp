/*
 * Bounds how deeply JSON text nests before it is parsed, then reads typed members out of the
 * resulting document. Both parse functions run the depth scan first, so the recursive parser
 * values are never built from text that fails it. FieldReader calls chain, each looking its member
 * up through FindMember and leaving the caller's variable alone when the member is absent or null.
 * Type errors don't interrupt the chain: the first is kept, and Done reports it after the last
 * read.
 */
#include "core/json_read.h"

#include <cmath>
#include <cstdint>

#include "core/text.h"

namespace brenvault {

using nlohmann::json;

Status CheckJsonDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped whatever it is, so the quote in \" does not
        // end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[]]" peaks at 2 and passes, while "[[[" fails at its third bracket.
      if (++depth > max_depth) {
        return Error("JSON nested deeper than " + std::to_string(max_depth) + " levels",
                     ErrorCode::kInvalidInput);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A surplus closing bracket leaves the depth at 0 rather than wrapping the unsigned count;
      // malformed text is left for the parser to refuse.
      --depth;
    }
  }
  return Ok();
}

json ParseJsonBounded(std::string_view text) {
  if (!CheckJsonDepth(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Result<json> ParseJsonBody(std::string_view body) {
  if (Status shallow = CheckJsonDepth(body); !shallow) return shallow.error();
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) return Error("invalid JSON in response body", ErrorCode::kInvalidInput);
  if (document.is_null()) return json::object();
  return document;
}

const json* FindMember(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (EqualsIgnoreCase(name, key)) return &value;
  }
  return nullptr;
}

// Only a reference is kept, so the document must outlive the reader. For a non-object, FindMember
// finds nothing, so later reads change nothing and this error stands.
FieldReader::FieldReader(const json& object) : object_(object) {
  if (!object.is_object())
    error_ = Error("cannot decode a " + std::string(object.type_name()) + " as an object");
}

void FieldReader::TypeError(std::string_view key, const char* wanted) {
  if (!error_) error_ = Error("member \"" + std::string(key) + "\" is not " + wanted);
}

FieldReader& FieldReader::Text(std::string_view key, std::string& out) {
  // Reading through an empty optional keeps the default in `out` when there is no value to store.
  std::optional<std::string> value;
  OptionalText(key, value);
  if (value) out = std::move(*value);
  return *this;
}

FieldReader& FieldReader::OptionalText(std::string_view key, std::optional<std::string>& out) {
  const json* value = FindMember(object_, key);
  if (value == nullptr || value->is_null()) return *this;
  if (!value->is_string()) {
    TypeError(key, "a string");
  } else {
    out = value->get<std::string>();
  }
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  const json* value = FindMember(object_, key);
  if (value == nullptr || value->is_null()) return *this;
  if (!value->is_boolean()) {
    TypeError(key, "a boolean");
  } else {
    out = value->get<bool>();
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int64_t& out) {
  std::optional<int64_t> read;
  OptionalInt(key, read);
  if (read) out = *read;
  return *this;
}

FieldReader& FieldReader::OptionalInt(std::string_view key, std::optional<int64_t>& out) {
  const json* value = FindMember(object_, key);
  if (value == nullptr || value->is_null()) return *this;
  // A whole number that 64 signed bits cannot hold is no integer here (casting it would be undefined).
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const bool fits_integer = value->is_number_integer() &&
                            !(value->is_number_unsigned() && value->get<uint64_t>() > uint64_t{INT64_MAX});
  // Thus 3.0 reads as 3 and 3.5 is refused. The upper bound is exclusive because 2^63 is one past
  // the largest int64_t, while -2^63 fits exactly.
  const bool whole_float = value->is_number_float() &&
                           std::trunc(value->get<double>()) == value->get<double>() &&
                           value->get<double>() >= -kTwoTo63 && value->get<double>() < kTwoTo63;
  if (fits_integer) {
    out = value->get<int64_t>();
  } else if (whole_float) {
    out = static_cast<int64_t>(value->get<double>());
  } else {
    TypeError(key, "an integer");
  }
  return *this;
}

Status FieldReader::Done() const {
  if (error_) return *error_;
  return Ok();
}

}  // namespace brenvault
