// Windows process helpers shared by the backends: the running processes by file name, and a command
// line whose arguments the C runtime of the started program splits back exactly as given.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "platform/windows/win32.h"

namespace brenvault::platform::windows {

// The identifiers of every process whose program file has this name (compared without case).
[[nodiscard]] Result<std::vector<DWORD>> ProcessIDsNamed(const std::string& file_name);

// "program" "arg1" ... with the quoting rules of CommandLineToArgvW.
std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace brenvault::platform::windows
