#pragma once

#include <cstdint>

#include "base/error.h"
#include "package/package.h"

namespace pelorun {

// Shows the progress window, unpacks the payload on a worker thread while the
// window's message loop runs, and returns the process's exit status: 0 after
// the user closed the window, 1 after a failed unpacking (its dialog already
// shown), otherwise the application launch's. Fails only when the window
// cannot be built, with the error "Failed to build UI" (its dialog already
// shown).
[[nodiscard]] Result<std::uint32_t> run_progress_window_phase(Package package);

}  // namespace pelorun
