#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorun {

// Starts `program` (used as the application name, so no search path can put
// another program in its place) with `args`, each one argument unchanged.
// The process inherits this one's environment, current directory and
// standard handles, and no other handle. Waits for it without a time limit and returns its exit
// code, the full 32-bit value. Fails with the system's error.
[[nodiscard]] Result<std::uint32_t> run_application(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelorun
