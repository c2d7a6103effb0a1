#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "package/package.h"

namespace pelorun {

inline constexpr int status_failed = 1;
inline constexpr int status_usage = 2;

// -q and -v, which every command takes.
struct Verbosity {
  bool quiet = false;    // no progress, no notes
  bool verbose = false;  // each entry listed as it is handled; causes of a failure
};

// One command of `pelorun`: it defines its subcommand and options, which
// CLI11 fills in while parsing, and then runs on what they hold.
class Command {
 public:
  Command() = default;
  // The options point into the command, so it stays where it was made.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  virtual ~Command() = default;

  // Adds the subcommand and its options to `app`.
  virtual CLI::App& define(CLI::App& app) = 0;
  // Runs the command once the command line was parsed into it; the status
  // of the program.
  [[nodiscard]] virtual int run(Console& console) = 0;

  [[nodiscard]] const Verbosity& verbosity() const { return verbosity_; }

 protected:
  // -q and -v, after the command's own options.
  void add_verbosity_flags(CLI::App& command);

  Verbosity verbosity_;
};

// One line on standard error.
void report(Console& console, std::string_view text);

// The error's text, and with `verbose` the chain of causes below it.
[[nodiscard]] std::string error_lines(std::string_view prefix, const Error& error, bool verbose);

// The status of a command stopped by an interrupt, as a shell reports a
// program ended by that signal.
[[nodiscard]] int interrupted_status(int signal);

// A package that cannot be read: the launcher's own text first; then, when
// the file cannot even be opened, a line naming it, as tar does.
[[nodiscard]] std::string package_failure_lines(const std::string& path, const Error& error, bool verbose);

// Reads the package as the launcher does; on failure reports why.
[[nodiscard]] std::optional<Package> open_package(const std::string& path, bool verbose, Console& console);

// Lists entries as `tar -v` does: each path on a line of standard output,
// the progress bar (if any) making room for it.
void list_entry(Console& console, std::optional<ProgressBar>& bar, std::string_view path);

// The help of --threads for the commands that decode.
[[nodiscard]] std::string decoding_threads_help();

// The commands, in the order the help lists them. `pack` takes what follows
// its "--" (nothing when there was no "--") as the application's arguments.
[[nodiscard]] std::unique_ptr<Command> make_pack_command(std::optional<std::vector<std::string>> application_args);
[[nodiscard]] std::unique_ptr<Command> make_inspect_command();
[[nodiscard]] std::unique_ptr<Command> make_extract_command();
[[nodiscard]] std::unique_ptr<Command> make_list_command();
[[nodiscard]] std::unique_ptr<Command> make_verify_command();
[[nodiscard]] std::unique_ptr<Command> make_notices_command();

}  // namespace pelorun
