#include "extract/extraction_worker.h"

#include <atomic>
#include <utility>

#include "extract/extract_archive.h"

namespace pelorun {

namespace {

// The worker's last shared act; after it nothing shared is touched.
void finish(const ExtractionState& state, ExtractionHost& host) {
  state.finished->store(true, std::memory_order_release);
  host.notify();
}

}  // namespace

void run_extraction(PayloadStream payload, const ExtractionState& state, ExtractionHost& host) {
  Result<TemporaryDirectory> directory = host.create_directory();
  if (!directory) {
    host.show_error("Failed to create temp dir: " + directory.error().text());
    finish(state, host);
    return;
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
  const Result<ExtractionOutcome> outcome = extract_archive(std::move(payload), directory->path(), callbacks);

  if (outcome && *outcome == ExtractionOutcome::completed) {
    state.extracted_dir->put(std::move(*directory));
    finish(state, host);
    return;
  }

  // A failure met after the user closed the window is not worth a dialog:
  // the user no longer waits for this extraction.
  if (!outcome && !state.cancel_requested->load(std::memory_order_acquire)) {
    host.show_error("Extraction error: " + outcome.error().text());
  }
  if (Status removed = std::move(*directory).close(); !removed) {
    host.write_error_line("Failed to remove temp dir: " + removed.error().text());
  }
  finish(state, host);
}

}  // namespace pelorun
