#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/file.h"
#include "extract/extraction_state.h"
#include "extract/extraction_worker.h"
#include "launcher/main/worker_report.h"
#include "package/package.h"
#include "temporary_directory/temporary_directory.h"

namespace pelorun {

// The worker's view of the world: the system's temporary directory (with a
// warning line when it cannot be private to the user) and `notice`, called
// for each step it takes.
class SystemExtractionHost final : public ExtractionHost {
 public:
  explicit SystemExtractionHost(std::function<void()> notice) : notice_(std::move(notice)) {}

  [[nodiscard]] Result<TemporaryDirectory> create_directory() override;
  void notify() override { notice_(); }

 private:
  std::function<void()> notice_;
};

// Sweeps what killed launchers left in TEMP, on a low-priority thread of its
// own that is never waited for (the process may end in the middle; a
// leftover keeps its marker until it is gone whole). Best effort: without
// the thread, leftovers wait for the next launch.
void start_leftover_sweep();

// Starts the extraction worker thread, which owns everything it is given:
// it unpacks `payload`, reports its outcome to `sink` and sets `finished`
// last. Failing to start a thread is fatal.
[[nodiscard]] KernelHandle start_extraction_thread(PayloadStream payload, const ExtractionState& state,
                                                   std::unique_ptr<ExtractionHost> host,
                                                   std::unique_ptr<WorkerReportSink> sink);

// How the extraction ended for the front end: a directory to run the
// application from, or none, after a cancel or a failure the worker has
// reported already.
struct ExtractionEnd {
  std::optional<TemporaryDirectory> directory;
  bool cancelled = false;
};

// Once the front end stops waiting (the worker finished, or the user asked to
// cancel). After a cancel nothing is left behind: the worker removes its own
// directory, and one it published after its last look at the flag is removed
// here.
[[nodiscard]] ExtractionEnd take_extracted_directory(const ExtractionState& state, const KernelHandle& worker);

}  // namespace pelorun
