#pragma once

#include <string>

#include "base/error.h"

namespace pelorun {

// The system's cmd.exe, in the system directory: never one found through
// PATH or COMSPEC, which whoever starts the launcher controls.
[[nodiscard]] Result<std::string> system_command_processor();

}  // namespace pelorun
