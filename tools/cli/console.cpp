#include "console.h"

#include <cstdio>

#include "config/store.h"
#include "exit_codes.h"
#include "platform/data_paths.h"

namespace brenvault::cli {

Logger ConsoleLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(Level::kWarn)); }

Logger QuietLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(static_cast<Level>(100))); }

int ConfigFileUnreadable() {
  if (Status readable = CheckConfigFile(GetDataDir() + "/config.json"); !readable) {
    return FailWith(kExitConfigUnreadable, readable.error().Text());
  }
  return kExitOk;
}

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned int low = 0x80;
  unsigned int high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

void AppendEscape(std::string& out, const char* format, unsigned int value) {
  char escape[8];
  static_cast<void>(std::snprintf(escape, sizeof escape, format, value));
  out += escape;
}

}  // namespace

std::string Printable(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(c == '\n' && keep_line_feeds) && c != '\t') || c == 0x7f) {
        AppendEscape(out, "\\x%02x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      AppendEscape(out, "\\x%02x", c);
      ++i;
    } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      AppendEscape(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));  // C1: U+0080 to U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

int FailWith(int exit_code, const std::string& text) {
  static_cast<void>(std::fprintf(stderr, "%s\n", Printable(text, /*keep_line_feeds=*/true).c_str()));
  return exit_code;
}

}  // namespace brenvault::cli
