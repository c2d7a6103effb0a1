/*
 * Provides the `verify` subcommand: define() binds the options to members, and run() reads them
 * afterwards. run() opens the package, moves its payload into verify_archive and maps the summary
 * to an exit status. A package that cannot be opened, a decoding error and an entry that Windows
 * cannot unpack all give status_failed.
 */
#include <utility>

#include "cli/command.h"
#include "inspect/verification.h"

namespace pelorun {

namespace {

class VerifyCommand final : public Command {
 public:
  CLI::App& define(CLI::App& app) override {
    CLI::App& command = *app.add_subcommand(
        "verify", "Decode the whole payload, checking every frame checksum and every tar header");
    command.add_option("PACKAGE", package_, "The package (launcher) file")->required();
    command.add_option("--threads", threads_, decoding_threads_help())->check(CLI::Range(0, 256));
    add_verbosity_flags(command);
    return command;
  }

  int run(Console& console) override;

 private:
  std::string package_;
  int threads_ = 0;
};

int VerifyCommand::run(Console& console) {
  std::optional<Package> package = open_package(package_, verbosity_.verbose, console);
  if (!package) {
    return status_failed;
  }
  const std::uint64_t recorded = package->metadata.uncompressed_size;
  // list_entry expects an optional bar; this command shows none, so it stays empty.
  std::optional<ProgressBar> no_bar;
  auto summary = verify_archive(
      std::move(package->payload),
      [&](std::string_view entry_path) {
        if (verbosity_.verbose) {
          list_entry(console, no_bar, entry_path);
        }
      },
      threads_);
  if (!summary) {
    console.write_err(error_lines("Extraction error: ", summary.error(), verbosity_.verbose));
    return status_failed;
  }
  // The archive was read without an error at this point, yet entries that Windows cannot take
  // still fail the command. The quiet setting is consulted only afterwards, so it silences neither
  // this report nor the one above.
  if (!summary->windows_check.faults().empty()) {
    report(console, "Error: " + summary->windows_check.describe("These entries cannot be unpacked on Windows:"));
    return status_failed;
  }
  if (verbosity_.quiet) {
    return 0;
  }
  console.write_out("OK: " + std::to_string(summary->entries) + " entries, " +
                    std::to_string(summary->declared_bytes) + " bytes\n");
  if (summary->declared_bytes != recorded) {
    // Not a fault of the package: the launcher accepts it, but its progress
    // bar will not end at 100 %.
    console.write_out("Note: the metadata gives uncompressed_size " + std::to_string(recorded) +
                      ", the archive holds " + std::to_string(summary->declared_bytes) + " bytes\n");
  }
  return 0;
}

}  // namespace

std::unique_ptr<Command> make_verify_command() { return std::make_unique<VerifyCommand>(); }

}  // namespace pelorun
