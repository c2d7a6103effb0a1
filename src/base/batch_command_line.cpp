#include "base/batch_command_line.h"

#include <algorithm>
#include <optional>

#include "base/path_error.h"
#include "base/utf.h"
#include "base/windows_path.h"

namespace pelorun {

namespace {

// Expands to nothing, and keeps a % before it from pairing with a later one.
constexpr std::string_view percent_separator = "%cd:~,%";

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Neither a delimiter of batch parameters nor syntax of cmd.exe outside quotes.
bool can_stand_bare(char c) {
  return is_ascii_alphanumeric(c) || std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
}

bool needs_quotes(std::string_view argument) {
  return argument.empty() || !std::ranges::all_of(argument, can_stand_bare);
}

// Why cmd.exe cannot carry `text` unchanged inside quotes, if it cannot.
std::optional<std::string_view> refusal_reason(std::string_view text) {
  if (text.find('"') != std::string_view::npos) {
    return "cmd.exe has no escape for a double quote";
  }
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return "cmd.exe ends the command at a line break";
  }
  const bool control = std::ranges::any_of(text, [](char c) { return c != '\t' && static_cast<unsigned char>(c) < 0x20; });
  if (control) {
    return "of the control characters only the tab can be passed";
  }
  return std::nullopt;
}

// `text` for the inside of quotes: each % kept from expanding.
void append_quoted_text(std::string& line, std::string_view text) {
  for (const char c : text) {
    if (c == '%') {
      line += '%';
      line += percent_separator;
    } else {
      line += c;
    }
  }
}

// The name Windows opens for `path`: it drops trailing dots and spaces from
// the last component ("run.bat. " is run.bat).
std::string_view opened_name(std::string_view path) {
  // npos + 1 is 0: a path of dots and spaces only is left empty.
  return path.substr(0, path.find_last_not_of(". ") + 1);
}

bool ends_with_ascii_folded(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::ranges::equal(text.substr(text.size() - suffix.size()), suffix,
                            [](char a, char b) { return fold_ascii_case(a) == fold_ascii_case(b); });
}

}  // namespace

bool is_batch_file_path(std::string_view path) {
  const std::string_view name = opened_name(path);
  return ends_with_ascii_folded(name, ".bat") || ends_with_ascii_folded(name, ".cmd");
}

Status check_batch_argument(std::string_view argument) {
  if (const std::optional<std::string_view> reason = refusal_reason(argument)) {
    return fail(ErrorKind::invalid_input, "Argument " + quote_path(argument) +
                                              " cannot be passed to a batch file unchanged: " + std::string(*reason));
  }
  return {};
}

Status check_batch_arguments(std::span<const std::string> args) {
  for (const std::string& argument : args) {
    PELORUN_TRY(check_batch_argument(argument));
  }
  return {};
}

Result<std::string> build_batch_command_line(std::string_view batch_file, std::span<const std::string> args) {
  if (const std::optional<std::string_view> reason = refusal_reason(batch_file)) {
    return fail(ErrorKind::invalid_input,
                "The batch file's path cannot be given to cmd.exe: " + std::string(*reason) + ": " + quote_path(batch_file));
  }
  PELORUN_TRY(check_batch_arguments(args));

  std::string line = "cmd.exe /e:ON /v:OFF /d /s /c \"\"";
  // cmd.exe decides by the name it is given that it runs a batch file: it
  // gets the name Windows opens.
  std::string path(opened_name(batch_file));
  std::ranges::replace(path, '/', '\\');
  append_quoted_text(line, path);
  line += '"';
  for (const std::string& argument : args) {
    line += ' ';
    if (needs_quotes(argument)) {
      line += '"';
      append_quoted_text(line, argument);
      line += '"';
    } else {
      line += argument;
    }
  }
  line += '"';

  PELORUN_TRY_ASSIGN(const std::u16string units, wtf8_to_utf16(line));
  if (units.size() > cmd_command_line_limit) {
    return fail(ErrorKind::invalid_input, "The command line for the batch file is too long for cmd.exe: " +
                                              std::to_string(units.size()) + " characters, at most " +
                                              std::to_string(cmd_command_line_limit));
  }
  return line;
}

}  // namespace pelorun
