// What every brenvault-cli command shares at the terminal: its logger and its way of failing.
#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"

namespace brenvault::cli {

// Warnings and errors of the store and the clients go to standard error; routine lines stay quiet.
Logger ConsoleLogger();

// Logs nothing: for checks whose outcome the command reports itself.
Logger QuietLogger();

// A config.json the store could not use would be moved aside and replaced by defaults: commands run
// by hand report it instead. kExitOk when the file is readable (or missing), else the reported exit.
int ConfigFileUnreadable();

// A value from a file or a peer as it may reach a terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 are written as escapes ("\x1b", "\u009b"), so no value can move the
// cursor, retitle the window, clear the screen or start a line of its own. `keep_line_feeds` keeps
// line feeds, for messages of this program's own with several lines.
std::string Printable(std::string_view text, bool keep_line_feeds = false);

// JSON text as it may reach a terminal: the wire writer leaves C1 controls (U+0080 to U+009F, one of
// which a terminal takes for CSI) and DEL raw inside strings, so they are written as "\u009b" and
// "\u007f". Outside its strings JSON holds only ASCII, so the result is the same JSON value.
std::string TerminalJson(std::string_view json);
// The same, appended to `out` (a large output is escaped as it is built, without a copy per line).
void AppendTerminalJson(std::string& out, std::string_view json);

// Prints `text` (made printable, its line feeds kept) and a line feed to standard error and answers
// `exit_code`.
int FailWith(int exit_code, const std::string& text);

}  // namespace brenvault::cli
