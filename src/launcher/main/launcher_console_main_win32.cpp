// The console launcher's entry point: the same package, unpacking and
// application run as the windowed launcher, for command-line applications.
// A console program, so that a shell waits for it and its status reaches
// %ERRORLEVEL%; no window and no dialog ever: failures are lines on the
// standard error stream. Takes nothing from its own command line.

#include <cstdint>
#include <string>

#include "base/win32.h"
#include "launcher/main/console_phase.h"
#include "launcher/main/error_stream.h"
#include "launcher/main/own_package.h"

int wmain() {
  pelorun::prepare_launcher_process();
  pelorun::Result<pelorun::Package> package =
      pelorun::read_own_package([](const std::string& text) { pelorun::write_error_line("Error: " + text); });
  const std::uint32_t status = package ? pelorun::run_console_phase(std::move(*package)) : 1;
  // Not a return: the worker thread may still be running its last steps, and
  // the C runtime's exit would destroy statics under it.
  ExitProcess(status);
}
