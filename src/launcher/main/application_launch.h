#pragma once

#include <cstdint>

#include "temporary_directory/temporary_directory.h"
#include "package/metadata.h"
#include "launcher/ui/progress_window.h"

namespace pelorun {

// Hides the window, starts `metadata.exec` from `directory` with
// `metadata.args` (and the launcher's own arguments after them when the
// package forwards them), waits for it, removes the directory and returns the
// application's exit code; 1 (after a dialog) if it cannot be run.
[[nodiscard]] std::uint32_t launch_application(TemporaryDirectory directory, const Metadata& metadata,
                                               const ProgressWindow& window);

// Removes an extraction directory the main thread owns; a failure is written
// to the error stream as "Failed to delete temp dir: " and the error.
void delete_extraction_directory(TemporaryDirectory directory);

}  // namespace pelorun
