#include "launcher/main/extraction_thread.h"

#include <atomic>
#include <utility>

#include "base/os_error.h"
#include "base/win32.h"
#include "launcher/main/application_launch.h"
#include "launcher/main/error_stream.h"
#include "launcher/main/fatal_report.h"
#include "temporary_directory/leftover_sweep.h"

namespace pelorun {

namespace {

// Everything the worker thread owns, handed over in one piece.
struct WorkerStart {
  PayloadStream payload;
  ExtractionState state;
  std::unique_ptr<ExtractionHost> host;
  std::unique_ptr<WorkerReportSink> sink;
};

DWORD WINAPI run_worker(void* parameter) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
  extract_and_report(std::move(start->payload), start->state, *start->host, *start->sink);
  return 0;
}

DWORD WINAPI run_leftover_sweep(void*) {
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  (void)sweep_leftover_directories_in_temp();
  return 0;
}

}  // namespace

Result<TemporaryDirectory> SystemExtractionHost::create_directory() {
  Result<TemporaryDirectory> directory = TemporaryDirectory::create();
  if (directory && !directory->is_private().value_or(false)) {
    // Nothing better can be had on such a file system, so the run goes on.
    write_error_line("Warning: the temporary folder " + directory->path() +
                     " is not private to this user (its file system keeps no permissions); "
                     "other users of this computer may read or change the application's files");
  }
  return directory;
}

void start_leftover_sweep() {
  const KernelHandle sweeper(CreateThread(nullptr, 0, run_leftover_sweep, nullptr, 0, nullptr));
}

KernelHandle start_extraction_thread(PayloadStream payload, const ExtractionState& state,
                                     std::unique_ptr<ExtractionHost> host, std::unique_ptr<WorkerReportSink> sink) {
  auto start = std::make_unique<WorkerStart>(WorkerStart{
      .payload = std::move(payload),
      .state = state,
      .host = std::move(host),
      .sink = std::move(sink),
  });
  KernelHandle worker(CreateThread(nullptr, 0, run_worker, start.get(), 0, nullptr));
  if (!worker) {
    stop_fatally("failed to spawn thread: " + last_os_error().text());
  }
  static_cast<void>(start.release());  // the thread owns it now
  return worker;
}

ExtractionEnd take_extracted_directory(const ExtractionState& state, const KernelHandle& worker) {
  if (state.cancel_requested->load(std::memory_order_acquire)) {
    // The worker thread removes its directory itself; its clean-up must be
    // done before the process ends.
    WaitForSingleObject(worker.get(), INFINITE);
    // A cancel that came after the worker's last look at the flag let it
    // succeed and publish the directory: nobody else would remove it.
    if (std::optional<TemporaryDirectory> late = state.extracted_dir->take()) {
      delete_extraction_directory(std::move(*late));
    }
    return {.directory = std::nullopt, .cancelled = true};
  }
  return {.directory = state.extracted_dir->take(), .cancelled = false};
}

}  // namespace pelorun
