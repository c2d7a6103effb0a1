#pragma once

#include <string>

#include "extract/extraction_state.h"
#include "extract/extraction_worker.h"
#include "package/package.h"

namespace pelorun {

// Where the worker thread's report goes: unowned error dialogs and the
// standard error stream in the launcher, a recorder in tests.
class WorkerReportSink {
 public:
  virtual ~WorkerReportSink() = default;

  // An error dialog titled "Error"; returns once the user has dismissed it.
  virtual void show_error(const std::string& text) = 0;
  // One line on the standard error stream (the line end is added).
  virtual void write_error_line(const std::string& text) = 0;
};

// Tells the user how the worker's extraction ended: a failure becomes a
// dialog, "Failed to create temp dir: " or "Extraction error: " and the
// error, except an unpacking failure met once the user had closed the window
// (`cancel_requested`). Then removes what a cancelled or failed extraction
// left; a failed removal becomes the line "Failed to remove temp dir: " and
// the error.
void report_worker_outcome(WorkerOutcome outcome, bool cancel_requested, WorkerReportSink& sink);

// The extraction worker thread's body: runs the extraction, reports its
// outcome while the window still waits, and only then sets `finished` with
// one last notice.
void extract_and_report(PayloadStream payload, const ExtractionState& state, ExtractionHost& host,
                        WorkerReportSink& sink);

}  // namespace pelorun
