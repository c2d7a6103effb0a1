#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorun {

// Where the packer's commands write: standard output and error, as UTF-8.
class Console {
 public:
  virtual ~Console() = default;
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  // Whether standard error is a terminal that can show a progress bar.
  [[nodiscard]] virtual bool err_is_terminal() const = 0;
};

// The process's own streams. On a Windows console the text is written as
// UTF-16, so every character shows whatever the console's code page.
[[nodiscard]] std::unique_ptr<Console> standard_console();

// The program's arguments without its name, as UTF-8 (on Windows read from
// the UTF-16 command line, not from the ANSI `argv`).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace pelorun
