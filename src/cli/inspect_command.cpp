/*
 * Describes a package as text or, with --json, as one JSON object. The description arrives as one
 * finished string and is written only on success, so a failure leaves standard output empty.
 */
#include "cli/command.h"
#include "inspect/package_description.h"

namespace pelorun {

namespace {

class InspectCommand final : public Command {
 public:
  CLI::App& define(CLI::App& app) override {
    CLI::App& command = *app.add_subcommand("inspect", "Show a package's layout and metadata");
    command.add_option("PACKAGE", package_, "The package (launcher) file")->required();
    command.add_flag("--json", json_, "Print one JSON object");
    add_verbosity_flags(command);
    return command;
  }

  int run(Console& console) override {
    auto description = describe_package(package_, json_);
    if (!description) {
      console.write_err(package_failure_lines(package_, description.error(), verbosity_.verbose));
      // Asked only once describing has failed, so this line adds a reason to the error and never
      // appears beside a description.
      if (is_bare_launcher(package_)) {
        report(console, "The file carries no package: it ends where its program image ends.");
      }
      return status_failed;
    }
    console.write_out(*description);
    return 0;
  }

 private:
  std::string package_;
  bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> make_inspect_command() { return std::make_unique<InspectCommand>(); }

}  // namespace pelorun
