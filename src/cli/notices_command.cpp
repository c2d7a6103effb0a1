/*
 * Copies the notices built into the program to standard output; it takes no arguments of its own
 * and always returns 0.
 */
#include <string>

#include "cli/command.h"
#include "cli/notices_text.h"

namespace pelorun {

namespace {

class NoticesCommand final : public Command {
 public:
  CLI::App& define(CLI::App& app) override {
    return *app.add_subcommand(
        "notices", "Print the licenses of the third-party code in pelorun and in its launcher (ship these "
                   "with a packed application)");
  }

  int run(Console& console) override {
    const std::span<const std::byte> text = third_party_notices_file();
    // Built from pointer and length, since a span promises no terminating null to stop at.
    console.write_out(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
    return 0;
  }
};

}  // namespace

std::unique_ptr<Command> make_notices_command() { return std::make_unique<NoticesCommand>(); }

}  // namespace pelorun
