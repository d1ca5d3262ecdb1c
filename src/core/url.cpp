/*
 * Cuts an absolute URL into parts with string searches alone, copying each part out of the
 * caller's text. IsLoopbackURL runs ParseURL and then HostOf, so a URL that does not parse counts
 * as not loopback. PercentDecode stands apart: ParseURL leaves path and query encoded, and
 * decoding is a separate call.
 */
#include "core/url.h"

#include <cctype>

namespace brenvault {
namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error Malformed(std::string_view url, const char* why) {
  return Error("parse \"" + std::string(url) + "\": " + why);
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Malformed(url, "missing scheme");
  URLParts parts;
  for (const char c : url.substr(0, colon)) {
    if (!IsSchemeChar(c)) return Malformed(url, "invalid scheme");
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, so a "/" or "?" inside it cannot be taken for the start of a path or
  // query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  for (const char c : rest) {
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed; they
    // pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return Malformed(url, "invalid character");
  }
  // "h:81?x=1" gives authority "h:81", query "x=1" and an empty path, which becomes "/" below.
  const size_t authority_end = rest.find_first_of("/?");
  parts.authority = std::string(rest.substr(0, authority_end));
  if (parts.authority.empty()) return Malformed(url, "missing host");
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const size_t question = rest.find('?');
  parts.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string HostOf(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Brackets come before the port search because an IPv6 address has colons itself: "[::1]:80"
  // gives "[::1]".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool IsLoopbackURL(std::string_view url) {
  auto parts = ParseURL(url);
  if (!parts) return false;
  std::string host = HostOf(parts->authority);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Keeps out names that merely begin like the address, such as "127.example.com".
  const bool dotted_digits = host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "[::1]" || (host.starts_with("127.") && dotted_digits);
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A digit past the end counts as invalid, so a trailing "%4" is an error.
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return Error("invalid percent-encoding in \"" + std::string(text) + "\"");
      c = static_cast<char>(high * 16 + low);
      // Skipping both digits means decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error("control character in \"" + std::string(text) + "\"");
    }
    decoded += c;
  }
  return decoded;
}

}  // namespace brenvault
