#include "launcher/main/progress_window_phase.h"

#include <memory>

#include "base/file.h"
#include "base/win32.h"
#include "extract/extraction_state.h"
#include "launcher/main/application_launch.h"
#include "launcher/main/application_wait.h"
#include "launcher/main/extraction_thread.h"
#include "launcher/main/error_stream.h"
#include "launcher/main/message_dialog.h"
#include "launcher/main/worker_report.h"
#include "launcher/ui/progress_window.h"

namespace pelorun {

namespace {

// The worker's report goes to dialogs without an owner and to the standard
// error stream.
class DialogReportSink final : public WorkerReportSink {
 public:
  void show_error(const std::string& text) override { show_error_dialog("Error", text); }
  void write_error_line(const std::string& text) override { pelorun::write_error_line(text); }
};

// The window hides for the application, and the wait keeps answering its
// messages.
class WindowLaunchFrontEnd final : public LaunchFrontEnd {
 public:
  explicit WindowLaunchFrontEnd(const ProgressWindow& window) : window_(window) {}

  void clear_progress() override { hide_progress_window(window_); }
  Status wait(void* process, const std::function<void()>& on_session_end) override {
    return wait_answering_messages(process, window_.window, on_session_end);
  }
  void report_failure(const std::string& text) override {
    // A quit message left in this thread's queue would close the dialog at once.
    discard_quit_messages();
    show_error_dialog("Error", text);
  }

 private:
  const ProgressWindow& window_;
};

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

  const KernelHandle worker = start_extraction_thread(
      std::move(package.payload), state,
      std::make_unique<SystemExtractionHost>([notifier = *notifier] { notifier.notify(); }),
      std::make_unique<DialogReportSink>());

  run_message_loop(*window);
  discard_quit_messages();

  ExtractionEnd end = take_extracted_directory(state, worker);
  if (!end.directory) {
    // Closing the window cancels without complaint; a failed worker has told
    // the user already.
    return end.cancelled ? 0 : 1;
  }
  WindowLaunchFrontEnd front_end(*window);
  return launch_application(std::move(*end.directory), package.metadata, front_end);
}

}  // namespace pelorun
