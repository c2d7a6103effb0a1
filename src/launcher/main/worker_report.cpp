#include "launcher/main/worker_report.h"

#include <atomic>
#include <utility>

namespace pelorun {

namespace {

std::string failure_text(const ExtractionFailure& failure) {
  switch (failure.phase) {
    case ExtractionPhase::creating_directory:
      return "Failed to create temp dir: " + failure.error.text();
    case ExtractionPhase::unpacking:
      return "Extraction error: " + failure.error.text();
  }
  return failure.error.text();
}

}  // namespace

void report_worker_outcome(WorkerOutcome outcome, bool cancel_requested, WorkerReportSink& sink) {
  // An unpacking failure met after the user closed the window is not worth a
  // dialog: the user no longer waits for this extraction. A directory that
  // could not be created is shown whatever the user did meanwhile.
  if (outcome.failure &&
      (outcome.failure->phase == ExtractionPhase::creating_directory || !cancel_requested)) {
    sink.show_error(failure_text(*outcome.failure));
  }
  // Removed after the dialog: the files stay while the user reads about them.
  if (outcome.leftover) {
    if (Status removed = std::move(*outcome.leftover).close(); !removed) {
      sink.write_error_line("Failed to remove temp dir: " + removed.error().text());
    }
  }
}

void extract_and_report(PayloadStream payload, const ExtractionState& state, ExtractionHost& host,
                        WorkerReportSink& sink) {
  WorkerOutcome outcome = extract_into_temporary_directory(std::move(payload), state, host);
  report_worker_outcome(std::move(outcome), state.cancel_requested->load(std::memory_order_acquire), sink);
  // Last, so that the window's loop outlives every dialog above.
  finish_extraction(state, host);
}

}  // namespace pelorun
