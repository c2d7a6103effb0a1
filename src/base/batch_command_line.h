#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

// How a batch file (.bat, .cmd) is started with arguments so that cmd.exe,
// which runs it, neither acts on nor changes them.
//
// cmd.exe does not read a command line the way programs do: it ignores
// backslash escapes, treats & | < > ^ ( ) outside quotes as its own syntax,
// and expands %NAME% everywhere, inside quotes too. So the line is built for
// cmd.exe itself:
//
//   cmd.exe /e:ON /v:OFF /d /s /c ""<batch file>" <argument> ..."
//
// /d skips the AutoRun commands of the registry, /v:OFF turns delayed
// expansion (!NAME!) off, /e:ON keeps the extensions the % escape below needs,
// and /s /c runs what is between the outer quotes, those removed.
//
// An argument made only of letters, digits and # $ * + - . / : ? @ \ _ is
// written as it is; any other goes in double quotes, where cmd.exe takes
// every character literally but %. Each % is written %%cd:~,% : the first %
// finds no variable (its name would be empty) and stays, and %cd:~,% is an
// empty part of the current directory, which separates that % from whatever
// follows. So inside the batch file %~1 (and %1 without its quotes) is the
// argument, unchanged, and %* hands each argument on still quoted.
//
// Some arguments cannot be passed unchanged, and are refused: one with a
// double quote (cmd.exe has no escape for it; a quote inside would end the
// quoting and leave the rest open to cmd.exe), a line break (which ends the
// command) or another control character but the tab.

// Whether CreateProcessW starts `path` through cmd.exe rather than as an
// image: its name ends in ".bat" or ".cmd", in any letter case, once the
// dots and spaces Windows drops from the end of a name are dropped.
[[nodiscard]] bool is_batch_file_path(std::string_view path);

// The longest command line cmd.exe runs, in UTF-16 units.
inline constexpr std::size_t cmd_command_line_limit = 8191;

// Fails with invalid_input, naming the argument and the reason, when a batch
// file cannot be given `argument` unchanged.
[[nodiscard]] Status check_batch_argument(std::string_view argument);

// The same for each of `args`; the first refused one fails.
[[nodiscard]] Status check_batch_arguments(std::span<const std::string> args);

// The command line above, for the system's cmd.exe, that runs `batch_file`
// (a full path; '/' is written as '\') with `args`. Fails when an argument is
// refused, when the path holds a double quote or a control character, or when
// the line is longer than cmd.exe reads.
[[nodiscard]] Result<std::string> build_batch_command_line(std::string_view batch_file,
                                                           std::span<const std::string> args);

}  // namespace pelorun
