#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "package/package.h"

namespace pelorun {

// The first steps of every launcher build, before anything else runs: DLLs
// only from System32, and PELORUN_BACKTRACE set for this process and the
// application (a failure to set it is fatal).
void prepare_launcher_process();

// How a launcher build tells the user of a failure it cannot go past: an
// error dialog, or a line on the standard error stream.
using FailureReport = std::function<void(const std::string& text)>;

// Reads the package from the very file this program runs from, held so that
// nobody may rename or replace it while it is read. A failure is reported
// through `report` ("Failed to get executable path: " or "Failed to read
// payload: " and the error) and returned as it is.
[[nodiscard]] Result<Package> read_own_package(const FailureReport& report);

}  // namespace pelorun
