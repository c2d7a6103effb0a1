#pragma once

#include "base/error.h"
#include "package/package.h"

namespace pelorun {

// Shows the progress window, unpacks the payload on a worker thread while the
// window's message loop runs, then ends the process: 0 after the user closed
// the window, 1 after a failed unpacking, otherwise through the application
// launch. Returns only when the window cannot be built, with the error
// "Failed to build UI" (its dialog already shown).
[[nodiscard]] Error run_extraction_phase(Package package);

}  // namespace pelorun
