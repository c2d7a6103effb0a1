#include "launcher/main/progress_window_phase.h"

#include <memory>

#include "base/file.h"
#include "base/os_error.h"
#include "base/win32.h"
#include "extract/extraction_state.h"
#include "launcher/main/application_launch.h"
#include "launcher/main/error_stream.h"
#include "launcher/main/fatal_report.h"
#include "launcher/main/message_dialog.h"
#include "launcher/main/worker_report.h"
#include "launcher/ui/progress_window.h"
#include "temporary_directory/leftover_sweep.h"

namespace pelorun {

namespace {

// The worker's view of the world: the system's temporary directory and
// notices to the progress window.
class WindowExtractionHost final : public ExtractionHost {
 public:
  explicit WindowExtractionHost(ProgressNotifier notifier) : notifier_(notifier) {}

  Result<TemporaryDirectory> create_directory() override {
    Result<TemporaryDirectory> directory = TemporaryDirectory::create();
    if (directory && !directory->is_private().value_or(false)) {
      // Nothing better can be had on such a file system, so the run goes on.
      write_error_line("Warning: the temporary folder " + directory->path() +
                       " is not private to this user (its file system keeps no permissions); "
                       "other users of this computer may read or change the application's files");
    }
    return directory;
  }
  void notify() override { notifier_.notify(); }

 private:
  ProgressNotifier notifier_;
};

// The worker's report goes to dialogs without an owner and to the standard
// error stream.
class DialogReportSink final : public WorkerReportSink {
 public:
  void show_error(const std::string& text) override { show_error_dialog("Error", text); }
  void write_error_line(const std::string& text) override { pelorun::write_error_line(text); }
};

// Everything the worker thread owns, handed over in one piece.
struct WorkerStart {
  PayloadStream payload;
  ExtractionState state;
  WindowExtractionHost host;
};

DWORD WINAPI run_worker(void* parameter) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
  DialogReportSink sink;
  extract_and_report(std::move(start->payload), start->state, start->host, sink);
  return 0;
}

// Sweeps what killed launchers left in TEMP, behind the window's back: at
// low priority, on a thread of its own, never waited for (the process may
// end in the middle; a leftover keeps its marker until it is gone whole).
DWORD WINAPI run_leftover_sweep(void*) {
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  (void)sweep_leftover_directories_in_temp();
  return 0;
}

void start_leftover_sweep() {
  // Best effort: without the thread, leftovers wait for the next launch.
  const KernelHandle sweeper(CreateThread(nullptr, 0, run_leftover_sweep, nullptr, 0, nullptr));
}

Error fail_to_build_ui(const Error& error) {
  show_error_dialog("Error", "Failed to build UI: " + error.text());
  return Error(ErrorKind::other, "Failed to build UI");
}

}  // namespace

Result<std::uint32_t> run_progress_window_phase(Package package) {
  const ExtractionState state = ExtractionState::create();
  Result<std::shared_ptr<ProgressWindow>> built =
      build_progress_window(state, package.metadata.uncompressed_size);
  if (!built) {
    return fail(fail_to_build_ui(built.error()));
  }
  const std::shared_ptr<ProgressWindow> window = std::move(*built);
  show_progress_window(*window, package.metadata.title);
  start_leftover_sweep();

  Result<ProgressNotifier> notifier = take_progress_notifier(*window);
  if (!notifier) {
    return fail(fail_to_build_ui(notifier.error()));
  }

  auto start = std::make_unique<WorkerStart>(WorkerStart{
      .payload = std::move(package.payload),
      .state = state,
      .host = WindowExtractionHost(*notifier),
  });
  KernelHandle worker(CreateThread(nullptr, 0, run_worker, start.get(), 0, nullptr));
  if (!worker) {
    stop_fatally("failed to spawn thread: " + last_os_error().text());
  }
  static_cast<void>(start.release());  // the thread owns it now

  run_message_loop(*window);
  discard_quit_messages();

  if (state.cancel_requested->load(std::memory_order_acquire)) {
    // The worker thread removes its directory itself; its clean-up must be
    // done before the process ends.
    WaitForSingleObject(worker.get(), INFINITE);
    // A close that came after the worker's last look at the flag let it
    // succeed and publish the directory: nobody else would remove it.
    if (std::optional<TemporaryDirectory> late = state.extracted_dir->take()) {
      delete_extraction_directory(std::move(*late));
    }
    return 0;
  }

  std::optional<TemporaryDirectory> directory = state.extracted_dir->take();
  if (!directory) {
    // The worker failed and has told the user already.
    return 1;
  }
  return launch_application(std::move(*directory), package.metadata, *window);
}

}  // namespace pelorun
