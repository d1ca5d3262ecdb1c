/*
 * Makes text fit for a terminal and reports failures there. Printable takes free text and judges
 * it byte by byte, since the input may not be UTF-8. AppendTerminalJson takes JSON, copies whole
 * runs and stops at the bytes NextToEscape finds. FailWith sends its message through Printable and
 * hands back the exit code, so a command can print and return in one statement.
 */
#include "console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/store.h"
#include "core/text.h"
#include "exit_codes.h"
#include "platform/data_paths.h"

namespace brenvault::cli {

Logger ConsoleLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(Level::kWarn)); }

Logger QuietLogger() { return Logger(StderrSink(), std::make_shared<FixedLevel>(static_cast<Level>(100))); }

int ConfigFileUnreadable() {
  // Has to run before a Store is built: checked afterwards, the file could already be moved aside.
  if (Status readable = CheckConfigFile(GetDataDir() + "/config.json"); !readable) {
    return FailWith(kExitConfigUnreadable, readable.error().Text());
  }
  return kExitOk;
}

std::string Printable(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(c == '\n' && keep_line_feeds) && c != '\t') || c == 0x7f) {
        out += FormatPrintf("\\x%02x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Zero means no valid sequence starts here. One byte is escaped and the scan resumes at the
    // next, so a broken sequence does not swallow good text after it.
    const size_t length = ValidUtf8Length(text, i);
    if (length == 0) {
      out += FormatPrintf("\\x%02x", c);
      ++i;
    } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += FormatPrintf("\\u%04x", static_cast<unsigned char>(text[i + 1]));  // C1: U+0080 to U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// The next byte at or after `from` that may start what must be escaped (the lead of a C1, or DEL);
// the answer's size when there is none. Two memchr scans: lines rarely hold either.
size_t NextToEscape(std::string_view json, size_t from) {
  const auto find = [&](char byte) {
    const void* found = std::memchr(json.data() + from, byte, json.size() - from);
    return found == nullptr ? json.size()
                            : static_cast<size_t>(static_cast<const char*>(found) - json.data());
  };
  return std::min(find('\xc2'), find('\x7f'));
}

void AppendTerminalJson(std::string& out, std::string_view json) {
  size_t plain = 0;  // where the run of bytes to copy as they are begins
  for (size_t i = NextToEscape(json, 0); i < json.size(); i = NextToEscape(json, i + 1)) {
    const auto c = static_cast<unsigned char>(json[i]);
    const bool c1 = c == 0xc2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(json[i + 1]) < 0xa0;
    // 0xc2 also leads ordinary characters, such as c2 a3 for the pound sign. `plain` does not move
    // for those, so they stay in the pending run.
    if (c != 0x7f && !c1) continue;
    out.append(json.substr(plain, i - plain));
    if (c1) {
      out += FormatPrintf("\\u%04x", static_cast<unsigned char>(json[++i]));
    } else {
      out += "\\u007f";
    }
    plain = i + 1;
  }
  out.append(json.substr(plain));
}

std::string TerminalJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  AppendTerminalJson(out, json);
  return out;
}

int FailWith(int exit_code, const std::string& text) {
  static_cast<void>(std::fprintf(stderr, "%s\n", Printable(text, /*keep_line_feeds=*/true).c_str()));
  return exit_code;
}

}  // namespace brenvault::cli
