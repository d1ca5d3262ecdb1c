// The exact JSON wire form: declared member order, compact or two-space indented, our escaping rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace brenvault {

struct JsonStyle {
  bool indent = false;       // two spaces per level, ": " between key and value
  bool escape_html = false;  // "<", ">", "&" as \u003c, \u003e, \u0026
};

// Appends s as a JSON string: quotes and backslashes escaped, \n \r \t, other controls as \u00xx,
// U+2028/U+2029 escaped, every invalid UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html);
// Shortest text that reads back exactly; plain notation for 1e-6 <= |x| < 1e21, exponent form otherwise.
// No value for NaN or infinity.
std::optional<std::string> FormatJsonNumber(double value);

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = {}) : style_(style) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);  // NaN or infinity marks the writer failed
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value already encoded as compact JSON, written as it is.
  JsonWriter& Raw(std::string_view json);

  // Members, for records that state their keys in one place.
  JsonWriter& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, const std::string& value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, double value) { return Key(key).Double(value); }
  JsonWriter& Member(std::string_view key, bool value) { return Key(key).Bool(value); }
  // An optional text: null when absent.
  JsonWriter& Member(std::string_view key, const std::optional<std::string>& value) {
    return value ? Key(key).String(*value) : Key(key).Null();
  }
  // Left out when empty.
  JsonWriter& MemberOmitEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : Member(key, value);
  }
  JsonWriter& MemberOmitZero(std::string_view key, int64_t value) {
    return value == 0 ? *this : Member(key, value);
  }

  // Starts a new text, keeping the storage: one writer can serve a stream of records.
  void Clear();
  // The text written so far, or the first error (a non-finite number).
  [[nodiscard]] Result<std::string> Finish() &&;
  [[nodiscard]] const std::string& text() const { return out_; }
  // Hands out the text written since the last piece and goes on where it was: a large document
  // leaves in pieces that together are its text.
  [[nodiscard]] std::string TakePiece() { return std::exchange(out_, {}); }

 private:
  struct Level {
    bool is_object;
    int count;
  };
  void BeforeValue();
  void NewLine(size_t depth);
  JsonWriter& Close(char bracket);

  JsonStyle style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

}  // namespace brenvault
