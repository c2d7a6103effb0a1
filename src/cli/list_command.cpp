/*
 * Prints a package's archive entries as they are read: list_archive hands over one line at a time
 * and the callback writes it at once, so lines already printed stay when a later entry fails.
 */
#include <utility>

#include "cli/command.h"
#include "inspect/listing.h"

namespace pelorun {

namespace {

class ListCommand final : public Command {
 public:
  CLI::App& define(CLI::App& app) override {
    CLI::App& command = *app.add_subcommand("list", "List the entries of a package's archive, as tar -tv does");
    command.add_option("PACKAGE", package_, "The package (launcher) file")->required();
    add_verbosity_flags(command);
    return command;
  }

  int run(Console& console) override {
    std::optional<Package> package = open_package(package_, verbosity_.verbose, console);
    // Nothing is printed here, as open_package was given the console to report with.
    if (!package) {
      return status_failed;
    }
    auto listed = list_archive(std::move(package->payload),
                               [&](std::string_view line) { console.write_out(std::string(line) + "\n"); });
    if (!listed) {
      console.write_err(error_lines("Extraction error: ", listed.error(), verbosity_.verbose));
      return status_failed;
    }
    return 0;
  }

 private:
  std::string package_;
};

}  // namespace

std::unique_ptr<Command> make_list_command() { return std::make_unique<ListCommand>(); }

}  // namespace pelorun
