#pragma once

#include <string>

#include "base/error.h"

namespace pelorun {

// The full path of the running program's own executable file.
[[nodiscard]] Result<std::string> running_executable_path();

}  // namespace pelorun
