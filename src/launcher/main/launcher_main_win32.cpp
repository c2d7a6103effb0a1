// The launcher's entry point: finds the package at the end of its own file,
// unpacks it behind a progress window, runs the application and ends with
// its exit status. Takes nothing from its own command line.

#include <cstdint>
#include <string>

#include "base/win32.h"
#include "launcher/main/error_stream.h"
#include "launcher/main/progress_window_phase.h"
#include "launcher/main/fatal_report.h"
#include "launcher/main/message_dialog.h"
#include "launcher/main/own_package.h"
#include "package/package.h"
#include "launcher/ui/gui_startup.h"

namespace pelorun {
namespace {

// The start-up actions fail fatally; the guard turns that into a report on
// the error stream, an information dialog and an ordinary error.
Status run_startup_guard() {
  Status started = initialize_gui_toolkit();
  if (started) {
    started = create_default_ui_font();
  }
  if (!started) {
    report_fatal_error(started.error().text());
    show_info_dialog("Error", "Failed to initialize: " + started.error().text());
    return fail(ErrorKind::other, "Failed to initialize application");
  }
  return {};
}

// The process's exit status; a failure has shown its dialog and carries the
// error's own text (no dialog prefix).
Result<std::uint32_t> run() {
  if (Status started = run_startup_guard(); !started) {
    return fail(std::move(started).error());
  }

  Result<Package> package =
      read_own_package([](const std::string& text) { show_error_dialog("Error", text); });
  if (!package) {
    return fail(std::move(package).error());
  }

  return run_progress_window_phase(std::move(*package));
}

}  // namespace
}  // namespace pelorun

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  pelorun::prepare_launcher_process();
  const pelorun::Result<std::uint32_t> status = pelorun::run();
  if (!status) {
    pelorun::write_error_line("Error: " + status.error().text());
  }
  // The one normal exit (a fatal report ends the process on its own). Not a
  // return: the worker thread may still be running its last steps, and the
  // C runtime's exit would destroy statics under it.
  ExitProcess(status.value_or(1));
}
