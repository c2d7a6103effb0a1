#pragma once

#include <cstdint>

#include "package/package.h"

namespace pelorun {

// The console launcher's run after the package was read: unpacks the payload
// on a worker thread while the main thread keeps a progress line on a
// console and watches for Ctrl-C, then runs the application with the
// launcher's standard handles. Every failure is one line "Error: " and the
// text the windowed launcher shows in its dialog. Returns the process's exit
// status: the application's, 1 after a failure, control_c_exit_status after
// a cancel.
[[nodiscard]] std::uint32_t run_console_phase(Package package);

}  // namespace pelorun
