// What every brenvault-cli command shares at the terminal: its logger and its way of failing.
#pragma once

#include <string>

#include "logging/logger.h"

namespace brenvault::cli {

// Warnings and errors of the store and the clients go to standard error; routine lines stay quiet.
Logger ConsoleLogger();

// Logs nothing: for checks whose outcome the command reports itself.
Logger QuietLogger();

// A config.json the store could not use would be moved aside and replaced by defaults: commands run
// by hand report it instead. kExitOk when the file is readable (or missing), else the reported exit.
int ConfigFileUnreadable();

// Prints `text` and a line feed to standard error and answers `exit_code`.
int FailWith(int exit_code, const std::string& text);

}  // namespace brenvault::cli
