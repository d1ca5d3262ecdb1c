/*
 * Finds and trims white space, compares and escapes text, converts hex and measures UTF-8
 * sequences, working on bytes. The space functions return a byte count, 0 for none, which
 * TrimSpace uses both as its loop condition and as the amount to cut. Quote relies on FormatPrintf
 * for control characters without a short escape. Tests for the high bit and shifts work on
 * unsigned char, since char may be signed.
 */
#include "core/text.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace brenvault {
namespace {

// The multi-byte white-space characters in UTF-8.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns the byte length of the first table entry that `matches` accepts, so one search serves
// both ends of a text. No entry is a prefix or suffix of another, so the table order does not
// matter.
template <typename Test>
size_t WideSpaceLength(Test matches) {
  for (const std::string_view space : kWideSpaces) {
    if (matches(space)) return space.size();
  }
  for (const std::string_view space : kMoreWideSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

}  // namespace

size_t LeadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.front())) return 1;
  // A byte below 0x80 is a whole ASCII character in UTF-8, so the tables need no search.
  if (static_cast<unsigned char>(text.front()) < 0x80) return 0;
  return WideSpaceLength([&](std::string_view space) { return text.starts_with(space); });
}

size_t TrailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(text.back())) return 1;
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  return WideSpaceLength([&](std::string_view space) { return text.ends_with(space); });
}

// Returns a view into the caller's text, so that text must outlive the result; Trimmed makes a
// copy.
std::string_view TrimSpace(std::string_view text) {
  while (const size_t length = LeadingSpaceLength(text)) text.remove_prefix(length);
  while (const size_t length = TrailingSpaceLength(text)) text.remove_suffix(length);
  return text;
}

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A-Z change; other bytes, including those of accented letters in UTF-8, must be identical.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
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
        // Bytes of 0x80 and up go out unchanged, so UTF-8 stays readable; 0x1b becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += FormatPrintf("\\x%02x", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string FormatPrintf(const char* format, ...) {
  std::string text(64, '\0');
  va_list arguments;
  va_start(arguments, format);
  // The first vsnprintf uses up `arguments`, so a second pass needs its own copy.
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  if (length < 0) {
    va_end(again);
    return "";
  }
  // The returned length leaves out the terminating null: 63 characters fit in the 64 bytes, 64
  // need a second pass with 65.
  if (static_cast<size_t>(length) >= text.size()) {
    text.assign(static_cast<size_t>(length) + 1, '\0');
    static_cast<void>(std::vsnprintf(text.data(), text.size(), format, again));
  }
  va_end(again);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
  }
  return text;
}

// Reads s[i] at once, so i must be below s.size(). An ASCII byte gives 0 too: only sequences of
// two to four bytes are measured.
size_t ValidUtf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned code = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences need no later check for
  // that.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // E2 82 AC builds up 0x2, 0x82, then 0x20AC.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

}  // namespace brenvault
