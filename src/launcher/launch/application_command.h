#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "package/metadata.h"

namespace pelorun {

// The program path: `exec` joined to `directory` the way Windows joins paths.
// A relative `exec` (app.exe, sub\app.exe) goes below `directory`; an
// absolute one, or one with a drive or UNC prefix, stands for itself; one
// with a root but no prefix (\app.exe) keeps only the drive of `directory`.
[[nodiscard]] std::string join_application_path(std::string_view directory, std::string_view exec);

// Appends `argument` so that CommandLineToArgvW and the C runtime read it back
// as one argument, unchanged: quoted when empty or when it holds blanks or
// quotes, with quotes escaped and backslashes doubled only where they come
// before a quote or the closing quote.
void append_quoted_argument(std::string& command_line, std::string_view argument);

// What the application is given: the package's recorded `args`, then, when
// the package asks for it (`forward_args`), the launcher's own arguments,
// each as the launcher received it.
[[nodiscard]] std::vector<std::string> application_arguments(const Metadata& metadata,
                                                             const std::vector<std::string>& own_arguments);

// The whole command line: the program path in quotes (the parsers take the
// first word up to the next quote, with no escapes), then each argument.
[[nodiscard]] std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

// What CreateProcessW is given to start the application.
struct ApplicationCommand {
  std::string application_name;  // the file started; no search path applies
  std::string command_line;
};

// A program starts as itself, with build_command_line. A batch file (by its
// name, as CreateProcessW decides) starts through `command_processor`, the
// system's cmd.exe, with build_batch_command_line: cmd.exe's own rules, so
// that no argument can run a command or expand a variable. Fails, naming the
// argument, when one cannot reach the batch file unchanged.
[[nodiscard]] Result<ApplicationCommand> build_application_command(std::string_view program,
                                                                   const std::vector<std::string>& args,
                                                                   std::string_view command_processor);

}  // namespace pelorun
