/*
 * Runs an extraction into a fresh temporary directory and settles who owns that directory
 * afterwards. A completed run puts it in the shared slot; a cancelled or failed one returns it as
 * the leftover. Progress goes out through bytes_done and a notice per entry, cancellation comes in
 * through cancel_requested, and finish_extraction has to come last.
 */
#include "extract/extraction_worker.h"

#include <atomic>
#include <utility>

#include "extract/extract_payload.h"

namespace pelorun {

WorkerOutcome extract_into_temporary_directory(PayloadStream payload, const ExtractionState& state,
                                               ExtractionHost& host) {
  Result<TemporaryDirectory> directory = host.create_directory();
  if (!directory) {
    WorkerOutcome failed;
    failed.failure = ExtractionFailure{ExtractionPhase::creating_directory, std::move(directory).error()};
    return failed;
  }

  const ExtractionCallbacks callbacks{
      .cancel_requested = [&state] { return state.cancel_requested->load(std::memory_order_acquire); },
      .entry_done =
          [&state, &host](std::uint64_t declared_size) {
            state.bytes_done->fetch_add(declared_size, std::memory_order_relaxed);
            host.notify();
          },
  };
  // The payload stream and the readers over it are released when this returns.
  Result<ExtractionOutcome> outcome = extract_payload(std::move(payload), directory->path(), callbacks);

  if (outcome && *outcome == ExtractionOutcome::completed) {
    state.extracted_dir->put(std::move(*directory));
    return WorkerOutcome{};
  }
  WorkerOutcome ended;
  ended.leftover = std::move(*directory);
  // A cancellation arrives as a successful result, so it sets only the leftover.
  if (!outcome) {
    ended.failure = ExtractionFailure{ExtractionPhase::unpacking, std::move(outcome).error()};
  }
  return ended;
}

void finish_extraction(const ExtractionState& state, ExtractionHost& host) {
  // Stored before the notice, or the window could wake, still read false and get no further
  // notice.
  state.finished->store(true, std::memory_order_release);
  host.notify();
}

}  // namespace pelorun
