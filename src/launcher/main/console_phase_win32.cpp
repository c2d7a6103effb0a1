#include "launcher/main/console_phase.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "base/win32.h"
#include "extract/extraction_state.h"
#include "launcher/main/application_launch.h"
#include "launcher/main/console_control.h"
#include "launcher/main/error_stream.h"
#include "launcher/main/extraction_thread.h"
#include "launcher/main/progress_line.h"
#include "launcher/main/worker_report.h"

namespace pelorun {

namespace {

// How often the main thread looks at the worker's progress.
constexpr DWORD progress_poll_ms = 100;

void write_error_report(const std::string& text) { write_error_line("Error: " + text); }

// The lines the worker reports, kept for the main thread to write once the
// progress line is gone: two threads writing to one console line would mix
// their texts.
class ReportedLines {
 public:
  void add(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  [[nodiscard]] std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the windowed launcher shows in a dialog is one line here.
class ErrorLineReportSink final : public WorkerReportSink {
 public:
  explicit ErrorLineReportSink(std::shared_ptr<ReportedLines> lines) : lines_(std::move(lines)) {}

  void show_error(const std::string& text) override { lines_->add("Error: " + text); }
  void write_error_line(const std::string& text) override { lines_->add(text); }

 private:
  std::shared_ptr<ReportedLines> lines_;
};

bool error_stream_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

// The application shares the console and the standard handles; the wait
// hands console control events to `control` meanwhile.
class ConsoleLaunchFrontEnd final : public LaunchFrontEnd {
 public:
  ConsoleLaunchFrontEnd(ConsoleControl& control, ProgressLine& line) : control_(control), line_(line) {}

  void clear_progress() override { write_error_text(line_.erase()); }
  Status wait(void* process, const std::function<void()>& on_session_end) override {
    control_.watch_application(process, on_session_end);
    Status outcome;
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
      outcome = fail(last_os_error());
    }
    control_.stop_watching_application();
    return outcome;
  }
  void report_failure(const std::string& text) override { write_error_report(text); }

 private:
  ConsoleControl& control_;
  ProgressLine& line_;
};

}  // namespace

std::uint32_t run_console_phase(Package package) {
  const ExtractionState state = ExtractionState::create();
  ConsoleControl& control = installed_console_control();
  control.watch_unpacking(state.cancel_requested);
  start_leftover_sweep();

  const auto reported = std::make_shared<ReportedLines>();
  const auto started = std::chrono::steady_clock::now();
  const KernelHandle worker =
      start_extraction_thread(std::move(package.payload), state, std::make_unique<SystemExtractionHost>([] {}),
                              std::make_unique<ErrorLineReportSink>(reported));
  ProgressLine line(error_stream_is_console(), package.metadata.uncompressed_size);
  // The worker ends once it has finished; a cancel is seen within one poll.
  while (WaitForSingleObject(worker.get(), progress_poll_ms) == WAIT_TIMEOUT &&
         !state.cancel_requested->load(std::memory_order_acquire)) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    write_error_text(line.update(elapsed, state.bytes_done->load(std::memory_order_relaxed)));
  }

  ExtractionEnd end = take_extracted_directory(state, worker);
  if (end.directory && state.cancel_requested->load(std::memory_order_acquire)) {
    // A Ctrl-C between the worker's end and here: the application has not
    // started, so the interrupt is the launcher's. (From its start on, it
    // shares the console and gets its own.)
    delete_extraction_directory(std::move(*end.directory));
    end = {.directory = std::nullopt, .cancelled = true};
  }
  // The worker has ended by now (the loop waits for it, and so does the
  // clean-up of a cancel): its report is complete.
  write_error_text(line.erase());
  for (const std::string& text : reported->take()) {
    write_error_line(text);
  }
  if (!end.directory) {
    return end.cancelled ? control_c_exit_status : 1;
  }
  ConsoleLaunchFrontEnd front_end(control, line);
  return launch_application(std::move(*end.directory), package.metadata, front_end);
}

}  // namespace pelorun
