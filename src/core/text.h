// Text helpers every layer shares: one meaning of white space (Unicode's), case-insensitive
// comparison of ASCII letters, and quoting for error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvault {

// The length of the Unicode white-space character (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the space separators of U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, in UTF-8) at the start of `text`, or 0.
size_t LeadingSpaceLength(std::string_view text);
// The same at the end of `text`.
size_t TrailingSpaceLength(std::string_view text);
inline bool StartsWithSpace(std::string_view text) { return LeadingSpaceLength(text) > 0; }

// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);
std::string Trimmed(std::string_view text);

// Equal when ASCII letters are compared without case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The text in double quotes, with a backslash before a double quote or backslash and escapes for
// control characters ("%q").
std::string Quote(std::string_view text);

// Each byte as two lower-case hex digits.
std::string LowerHex(std::string_view bytes);
// The bytes of an even number of hex digits (either case); nothing for anything else.
std::optional<std::string> DecodeHex(std::string_view hex);

// The length of the well-formed UTF-8 sequence starting at s[i] (no overlong form, surrogate or code
// point past U+10FFFF), or 0 when the byte there starts none.
size_t ValidUtf8Length(std::string_view s, size_t i);

// printf's formatting into a string of whatever length the result needs (never truncated).
std::string FormatPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brenvault
