#pragma once

#include <optional>

#include "base/error.h"
#include "extract/extraction_state.h"
#include "temporary_directory/temporary_directory.h"
#include "package/package.h"

namespace pelorun {

// How the worker reaches what lies outside the extraction: the system's
// temporary directory and the progress window. The launcher implements it
// with the real directory and window notices; tests with recorders.
class ExtractionHost {
 public:
  virtual ~ExtractionHost() = default;

  [[nodiscard]] virtual Result<TemporaryDirectory> create_directory() = 0;
  // Wakes the progress window; never waits for it.
  virtual void notify() = 0;
};

// The step an extraction failed in; it decides how the failure is introduced
// to the user.
enum class ExtractionPhase { creating_directory, unpacking };

struct ExtractionFailure {
  ExtractionPhase phase;
  Error error;
};

// How the worker's extraction ended. After a success the directory is in the
// state's slot and neither member is set. A cancelled extraction leaves only
// `leftover`; a failed one `failure`, with `leftover` unless the directory
// could not be created.
struct WorkerOutcome {
  std::optional<ExtractionFailure> failure;
  // The directory of an unpacking that did not complete, not yet removed:
  // its remover reports the failure first, as the user sees it happen.
  std::optional<TemporaryDirectory> leftover;
};

// The extraction worker's body. Unpacks `payload` into a fresh temporary
// directory, counting each entry's declared size into `bytes_done` with one
// notice per entry, and stops between entries once `cancel_requested` is set.
// Leaves `finished` alone: the caller reports the outcome, then calls
// finish_extraction(), so the report comes while the window still waits.
[[nodiscard]] WorkerOutcome extract_into_temporary_directory(PayloadStream payload, const ExtractionState& state,
                                                             ExtractionHost& host);

// The worker's last shared act: sets `finished` and sends one last notice.
// After it nothing shared is touched.
void finish_extraction(const ExtractionState& state, ExtractionHost& host);

}  // namespace pelorun
