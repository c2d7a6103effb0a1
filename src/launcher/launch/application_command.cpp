/*
 * Builds the two strings that start an application: the file to run and its command line. The path
 * is joined first, the recorded and forwarded arguments are merged as plain text, and quoting
 * comes last, by rules chosen from the program's name. The functions share no state.
 */
#include "launcher/launch/application_command.h"

#include "base/batch_command_line.h"
#include "base/windows_path.h"

namespace pelorun {

namespace {

bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string join_application_path(std::string_view directory, std::string_view exec) {
  // Must come before the separator test, since a UNC path also begins with a separator and would
  // otherwise be put behind the drive of `directory`.
  if (names_own_volume(exec)) {
    return std::string(exec);
  }
  if (!exec.empty() && is_windows_separator(exec[0])) {
    return std::string(directory.substr(0, windows_path_prefix(directory).length)) + std::string(exec);
  }
  std::string path(directory);
  if (!path.empty() && !is_windows_separator(path.back())) {
    path += '\\';
  }
  path += exec;
  return path;
}

void append_quoted_argument(std::string& command_line, std::string_view argument) {
  // Backslashes need no care here: with no quote in the argument and none added, `C:\dir\` is read
  // back literally.
  if (!needs_quotes(argument)) {
    command_line += argument;
    return;
  }
  command_line += '"';
  // Length of the current backslash run, held back until the next character shows whether it must
  // be doubled. For `a b\"c` the run is 1, so 3 backslashes and the quote are written: `"a
  // b\\\"c"`.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is doubled, and the quote escaped.
      command_line.append(backslashes * 2 + 1, '\\');
    } else {
      command_line.append(backslashes, '\\');
    }
    backslashes = 0;
    command_line += c;
  }
  // Backslashes before the closing quote are doubled, or they would escape it.
  command_line.append(backslashes * 2, '\\');
  command_line += '"';
}

std::vector<std::string> application_arguments(const Metadata& metadata,
                                               const std::vector<std::string>& own_arguments) {
  std::vector<std::string> arguments = metadata.args;
  if (metadata.forward_args) {
    arguments.insert(arguments.end(), own_arguments.begin(), own_arguments.end());
  }
  return arguments;
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string command_line;
  command_line += '"';
  command_line += program;
  command_line += '"';
  for (const std::string& argument : args) {
    command_line += ' ';
    append_quoted_argument(command_line, argument);
  }
  return command_line;
}

Result<ApplicationCommand> build_application_command(std::string_view program, const std::vector<std::string>& args,
                                                     std::string_view command_processor) {
  // cmd.exe parses its line differently, so append_quoted_argument's quoting serves only the
  // direct start.
  if (!is_batch_file_path(program)) {
    return ApplicationCommand{std::string(program), build_command_line(program, args)};
  }
  PELORUN_TRY_ASSIGN(std::string command_line, build_batch_command_line(program, args));
  return ApplicationCommand{std::string(command_processor), std::move(command_line)};
}

}  // namespace pelorun
