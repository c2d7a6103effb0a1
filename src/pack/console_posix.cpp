/*
 * Passes text to the C stdout and stderr streams byte for byte, so UTF-8 goes out unconverted, and
 * returns the arguments as argv holds them.
 */
#include <unistd.h>

#include <cstdio>

#include "pack/console.h"

namespace pelorun {

namespace {

class StandardConsole final : public Console {
 public:
  void write_out(std::string_view text) override { write(stdout, text); }
  void write_err(std::string_view text) override { write(stderr, text); }
  [[nodiscard]] bool err_is_terminal() const override { return ::isatty(STDERR_FILENO) == 1; }

 private:
  static void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushing after each write keeps output and error text in call order when both go to one
    // terminal.
    std::fflush(stream);
  }
};

}  // namespace

std::unique_ptr<Console> standard_console() { return std::make_unique<StandardConsole>(); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

}  // namespace pelorun
