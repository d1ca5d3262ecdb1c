// Reading the cloud's JSON answers: member names match regardless of letter case, unknown members are
// ignored, missing ones stay empty, and a member of the wrong type is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brenvault {

// Deeper than this, a document is refused before it is parsed: the parser's values are freed, copied
// and written out by recursion, so a few hundred kilobytes of brackets would end the process.
inline constexpr size_t kMaxJsonDepth = 64;

// An error when arrays and objects nest deeper than `max_depth` anywhere in `text` (brackets inside
// strings do not count). Linear, and it allocates nothing.
[[nodiscard]] Status CheckJsonDepth(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The parser's own reading of a whole text, refused (a discarded value) when it is not JSON or nests
// deeper than kMaxJsonDepth. Every JSON that comes from outside the process is read through this.
nlohmann::json ParseJsonBounded(std::string_view text);

// Parses a whole body; "null" reads as an empty object.
[[nodiscard]] Result<nlohmann::json> ParseJsonBody(std::string_view body);

// The member named `key`, an exact match first, else the first that matches ignoring letter case.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& object);
  FieldReader& Text(std::string_view key, std::string& out);
  FieldReader& OptionalText(std::string_view key, std::optional<std::string>& out);
  FieldReader& Bool(std::string_view key, bool& out);
  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& OptionalInt(std::string_view key, std::optional<int64_t>& out);
  // The first type error, if any.
  [[nodiscard]] Status Done() const;

 private:
  const nlohmann::json& object_;
  std::optional<Error> error_;
  void TypeError(std::string_view key, const char* wanted);
};

}  // namespace brenvault
