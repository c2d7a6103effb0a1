#include "launcher/launch/application_command.h"

namespace pelorun {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" or "\\server\share" style starts: the path names its own volume.
bool has_prefix(std::string_view path) {
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
    return true;
  }
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// The drive or UNC part of `path` (C:, \\server\share, \\?\C:), if any.
std::string_view prefix_of(std::string_view path) {
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
    return path.substr(0, 2);
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // Two components follow the leading pair: server and share, or "?" and a drive.
    const std::size_t first = path.find_first_of("\\/", 2);
    if (first == std::string_view::npos) {
      return path;
    }
    const std::size_t second = path.find_first_of("\\/", first + 1);
    return second == std::string_view::npos ? path : path.substr(0, second);
  }
  return {};
}

bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string join_application_path(std::string_view directory, std::string_view exec) {
  if (has_prefix(exec)) {
    return std::string(exec);
  }
  if (!exec.empty() && is_separator(exec[0])) {
    return std::string(prefix_of(directory)) + std::string(exec);
  }
  std::string path(directory);
  if (!path.empty() && !is_separator(path.back())) {
    path += '\\';
  }
  path += exec;
  return path;
}

void append_quoted_argument(std::string& command_line, std::string_view argument) {
  if (!needs_quotes(argument)) {
    command_line += argument;
    return;
  }
  command_line += '"';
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

}  // namespace pelorun
