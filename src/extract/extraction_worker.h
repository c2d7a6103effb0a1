#pragma once

#include <string>

#include "base/error.h"
#include "extract/extraction_state.h"
#include "temporary_directory/temporary_directory.h"
#include "package/package.h"

namespace pelorun {

// How the worker reaches what lies outside the extraction: the system's
// temporary directory, the user, the error stream and the progress window.
// The launcher implements it with Win32 dialogs and window notices; tests
// with recorders.
class ExtractionHost {
 public:
  virtual ~ExtractionHost() = default;

  [[nodiscard]] virtual Result<TemporaryDirectory> create_directory() = 0;
  // An error dialog titled "Error"; returns once the user has dismissed it.
  virtual void show_error(const std::string& text) = 0;
  // One line on the standard error stream (the line end is added).
  virtual void write_error_line(const std::string& text) = 0;
  // Wakes the progress window; never waits for it.
  virtual void notify() = 0;
};

// The extraction worker's body. Unpacks `payload` into a fresh temporary
// directory, counting each entry's declared size into `bytes_done` with one
// notice per entry, and stops between entries once `cancel_requested` is set.
// On success the directory is left in `extracted_dir`; on any other outcome
// it is removed and failures that were not cancellations are shown. Every
// outcome ends with `finished` set and one last notice.
void run_extraction(PayloadStream payload, const ExtractionState& state, ExtractionHost& host);

}  // namespace pelorun
