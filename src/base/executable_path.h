#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

// The full path of the running program's own executable file.
[[nodiscard]] Result<std::string> running_executable_path();

#ifdef _WIN32
// Opens the running program's own file at `path` (running_executable_path)
// for reading, and proves that it is the file the program was started from:
// a running program's file can be renamed and another put at its name, so
// the name alone proves nothing. The file must be the one the system mapped
// as this program's image; while it stays open nobody may write, rename or
// delete it, so what is read from it belongs to this program to the end.
[[nodiscard]] Result<File> open_running_executable(const std::string& path);
#endif

}  // namespace pelorun
