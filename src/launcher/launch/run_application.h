#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorun {

// Starts `program` (used as the application name, so no search path can put
// another program in its place) with `args`, each one argument unchanged; a
// batch file through the system's cmd.exe, and not at all (failing, naming
// the argument) when an argument cannot reach it unchanged.
// The process inherits this one's environment, current directory and
// standard handles, and no other handle. Waits for it without a time limit and returns its exit
// code, the full 32-bit value. Fails with the system's error.
[[nodiscard]] Result<std::uint32_t> run_application(const std::string& program, const std::vector<std::string>& args);

// How the caller waits: returns once the process (a HANDLE) has ended, or fails.
using ProcessWait = std::function<Status(void* process)>;

// The same, waiting through `wait` (a thread that owns windows keeps
// answering their messages meanwhile).
[[nodiscard]] Result<std::uint32_t> run_application(const std::string& program, const std::vector<std::string>& args,
                                                    const ProcessWait& wait);

}  // namespace pelorun
