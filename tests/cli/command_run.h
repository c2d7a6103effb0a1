#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"

namespace pelorun::testing {

// How a command's console behaves in a test.
struct ConsoleSetup {
  bool terminal = false;  // standard error is a terminal
  // An interrupt (SIGINT) arrives once the command has asked this many
  // times whether one did; never when negative.
  int interrupt_after_polls = -1;
};

// Keeps what a command writes, for comparison.
class CapturingConsole final : public Console {
 public:
  explicit CapturingConsole(ConsoleSetup setup = {}) : setup_(setup) {}
  void write_out(std::string_view text) override { out += text; }
  void write_err(std::string_view text) override { err += text; }
  [[nodiscard]] bool err_is_terminal() const override { return setup_.terminal; }
  void catch_interrupts() override { catching = true; }
  [[nodiscard]] int interrupt_signal() const override;
  std::string out;
  std::string err;
  bool catching = false;

 private:
  ConsoleSetup setup_;
  mutable int polls_ = 0;
};

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// Runs `pelorun` with `args` in this process.
[[nodiscard]] CommandRun run_pelorun_command(const std::vector<std::string>& args, ConsoleSetup setup = {});

}  // namespace pelorun::testing
