/*
 * Values are appended straight to one output string, with a stack of open levels deciding where
 * commas and line breaks go. Each value or key first calls BeforeValue, which reads and updates
 * that state, and then adds its own text. Strings are copied in runs of plain bytes, found a word
 * at a time, and only the remaining bytes are escaped or checked as UTF-8. A number JSON cannot
 * express records an error that Finish returns in place of the text.
 */
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/text.h"

namespace brenvault {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of the word is zero (the classic test: exact, no false alarms for a "whether").
constexpr uint64_t HasZeroByte(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }
// Multiplying by kOnes copies c into all eight bytes; the XOR then turns each byte equal to c into
// zero.
constexpr uint64_t HasByte(uint64_t word, unsigned char c) { return HasZeroByte(word ^ (kOnes * c)); }

// Whether all eight bytes are printable ASCII that JSON takes as it is.
bool WordIsPlain(uint64_t word, bool escape_html) {
  // A borrow from a lower byte can flag a higher one wrongly, but only when a lower byte really is
  // below 0x20, so the answer for the whole word stays right.
  const uint64_t control = (word - kOnes * 0x20) & ~word & kHighBits;  // a byte below 0x20
  if (((word & kHighBits) | control | HasByte(word, '"') | HasByte(word, '\\')) != 0) return false;
  return !escape_html || (HasByte(word, '<') | HasByte(word, '>') | HasByte(word, '&')) == 0;
}

// Entries from 0x80 up stay false, which sends those bytes to the UTF-8 check. It must accept the
// same bytes as WordIsPlain, since both extend the same run.
constexpr std::array<bool, 256> PlainTable(bool escape_html) {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    table[static_cast<size_t>(c)] =
        c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
  }
  return table;
}
constexpr std::array<bool, 256> kPlainBytes = PlainTable(false);
constexpr std::array<bool, 256> kPlainOutsideHtml = PlainTable(true);

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  // Plain ASCII, nearly all of a record's text, goes over a run at a time, eight bytes per step.
  const std::array<bool, 256>& plain = escape_html ? kPlainOutsideHtml : kPlainBytes;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    for (uint64_t word = 0; run + sizeof word <= s.size(); run += sizeof word) {
      // memcpy reads the word at any alignment.
      std::memcpy(&word, s.data() + run, sizeof word);
      // Leaving here skips the step forward, so run still points at the word's start and the byte
      // loop below collects the plain bytes ahead of the special one.
      if (!WordIsPlain(word, escape_html)) break;
    }
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t length = ValidUtf8Length(s, i);
    // Only one byte is consumed, so the scan picks up again at the very next byte and valid text
    // after a bad one is kept.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte's low bit picks the code: A8 gives 2028 and A9 gives 2029.
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

namespace {

// Appends the number's text; false, with nothing appended, for NaN or infinity.
bool AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is named separately because it lies below the 1e-6 limit and would otherwise be written
  // with an exponent.
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  // Without a precision argument, to_chars gives the shortest digits that read back to the same
  // double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  if (plain) {
    out.append(text);
    return true;
  }
  // "1e-07" reads better, and matches the usual JSON encoders, as "1e-7".
  const size_t e = text.find('e');
  // The exponent has at least two digits, so at most one leading zero needs dropping. In "1e-07" e
  // is 1: the text up to the sign, "1e-", is kept and "7" follows. "1e+21" is left as it is.
  if (e != std::string_view::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
    out.append(text.substr(0, e + 2)).append(text.substr(e + 3));
  } else {
    out.append(text);
  }
  return true;
}

void AppendInteger(std::string& out, auto value) {
  // The longest 64-bit value takes 20 characters, sign included.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

std::optional<std::string> FormatJsonNumber(double value) {
  std::string text;
  if (!AppendJsonNumber(text, value)) return std::nullopt;
  return text;
}

void JsonWriter::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// A value right after its key takes no comma, as Key already placed one for the pair. In
// {"a":1,"b":2} only the two keys raise the count, and the second one writes the comma. At the top
// level nothing is added.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count++ > 0) out_ += ',';
  if (style_.indent) NewLine(stack_.size());
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Pushed after BeforeValue, so the new object counts as an item of its parent and not of itself.
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  // Needs an open level: each End call must pair with an earlier Begin.
  const Level level = stack_.back();
  stack_.pop_back();
  // The level is already popped, so the bracket lines up with the parent's indent. An empty
  // container stays on one line, as {} or [].
  if (style_.indent && level.count > 0) NewLine(stack_.size());
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::EndObject() { return Close('}'); }
JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key, style_.escape_html);
  out_ += style_.indent ? ": " : ":";
  // Tells the next BeforeValue to add neither comma nor line break.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value, style_.escape_html);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (!AppendJsonNumber(out_, value)) {
    if (!error_) error_ = Error("json: unsupported value: " + std::string(std::isnan(value) ? "NaN" : "Inf"));
    // The null keeps the text well formed so that later calls can go on, but Finish still fails
    // with the first error.
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor re-indented, so it must be one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// The error and the pending key are dropped too, so a failed record does not spoil the next one.
void JsonWriter::Clear() {
  out_.clear();
  stack_.clear();
  after_key_ = false;
  error_.reset();
}

// The text is moved out, so the writer needs Clear before it is used again.
Result<std::string> JsonWriter::Finish() && {
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace brenvault
