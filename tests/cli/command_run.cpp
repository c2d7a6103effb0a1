/*
 * Runs the command line inside the test process against a console that keeps its output in strings
 * and can feign an interrupt.
 */
#include "cli/command_run.h"

#include "cli/cli.h"

namespace pelorun::testing {

int CapturingConsole::interrupt_signal() const {
  // Polls made before catch_interrupts() are not counted. With interrupt_after_polls at 2, the
  // first two counted polls return 0 and the third returns 2.
  if (!catching || setup_.interrupt_after_polls < 0) {
    return 0;
  }
  // 2 is SIGINT on every system.
  return polls_++ >= setup_.interrupt_after_polls ? 2 : 0;
}

CommandRun run_pelorun_command(const std::vector<std::string>& args, ConsoleSetup setup) {
  CapturingConsole console(setup);
  const int status = run_pelorun(args, console);
  return {status, console.out, console.err};
}

}  // namespace pelorun::testing
