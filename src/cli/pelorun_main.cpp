/*
 * Runs the program against one standard console and lets finish_process turn the resulting status
 * into the exit code.
 */
#include "cli/cli.h"
#include "cli/console.h"

int main(int argc, char** argv) {
  const std::unique_ptr<pelorun::Console> console = pelorun::standard_console();
  const int status = pelorun::run_pelorun(pelorun::command_line_arguments(argc, argv), *console);
  return pelorun::finish_process(*console, status);
}
