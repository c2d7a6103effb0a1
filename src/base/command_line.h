#pragma once

#ifdef _WIN32

#include <string>
#include <vector>

#include "base/error.h"

namespace pelorun {

// This process's arguments after the program name, as CommandLineToArgvW
// splits GetCommandLineW(), in WTF-8 so that each goes back to the system
// unchanged. shell32 is loaded (from the system directory) only when this
// is called.
[[nodiscard]] Result<std::vector<std::string>> own_command_line_arguments();

}  // namespace pelorun

#endif
