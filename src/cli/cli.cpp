#include "cli/cli.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "cli/command.h"

namespace pelorun {

namespace {

// Everything after the first "--" of `pack` is the application's: CLI11
// must not see it, or it would read options and a second "--" there. Takes
// it off `args`; nothing when there is no "--".
std::optional<std::vector<std::string>> take_application_args(std::vector<std::string>& args) {
  if (args.empty() || args.front() != "pack") {
    return std::nullopt;
  }
  const auto separator = std::ranges::find(args, std::string("--"));
  if (separator == args.end()) {
    return std::nullopt;
  }
  std::vector<std::string> application_args(separator + 1, args.end());
  args.erase(separator, args.end());
  return application_args;
}

// "pelorun help [COMMAND]" is the help of the program or of that command.
void rewrite_help_command(std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "help") {
    args.erase(args.begin());
    args.resize(std::min<std::size_t>(args.size(), 1));
    args.push_back("--help");
  }
}

// Names the word that is not a command, then lists the commands.
std::string unknown_command_text(const CLI::App& app, std::string_view word) {
  std::string text = "Error: unknown command '" + std::string(word) + "'\nCommands:";
  for (const CLI::App* command : app.get_subcommands({})) {
    std::string name = command->get_name();
    name.resize(std::max<std::size_t>(name.size(), 9), ' ');
    text += "\n  " + name + command->get_description();
  }
  return text + "\nRun 'pelorun help COMMAND' for a command's options.";
}

bool is_command(const CLI::App& app, const std::string& word) {
  return std::ranges::any_of(app.get_subcommands({}),
                             [&word](const CLI::App* command) { return command->check_name(word); });
}

int run(std::vector<std::string> args, Console& console) {
  std::optional<std::vector<std::string>> application_args = take_application_args(args);
  rewrite_help_command(args);

  CLI::App app("Packs a folder into a self-extracting Windows launcher, and looks into such packages.",
               "pelorun");
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every command");
  app.set_version_flag("-V,--version", std::string("pelorun ") + PELORUN_VERSION);

  const std::array<std::unique_ptr<Command>, 6> commands{
      make_pack_command(std::move(application_args)), make_inspect_command(), make_extract_command(),
      make_list_command(), make_verify_command(), make_notices_command()};
  std::array<CLI::App*, commands.size()> subcommands{};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    subcommands[i] = &commands[i]->define(app);
  }

  if (!args.empty() && !args.front().starts_with('-') && !is_command(app, args.front())) {
    report(console, unknown_command_text(app, args.front()));
    return status_usage;
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    // CLI11's vector form takes the arguments last first: it pops them off
    // the back as it reads.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    console.write_out(out.str());
    console.write_err(err.str());
    return status == 0 ? 0 : status_usage;
  }

  for (const std::unique_ptr<Command>& command : commands) {
    if (command->verbosity().quiet && command->verbosity().verbose) {
      report(console, "Error: --quiet and --verbose exclude each other");
      return status_usage;
    }
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (subcommands[i]->parsed()) {
      return commands[i]->run(console);
    }
  }
  return status_usage;
}

}  // namespace

int run_pelorun(const std::vector<std::string>& args, Console& console) {
  // Nothing may escape into main: CLI11 and the standard library throw.
  try {
    return run(args, console);
  } catch (const std::exception& error) {
    report(console, std::string("Error: ") + error.what());
  } catch (...) {
    report(console, "Error: unexpected failure");
  }
  return status_failed;
}

}  // namespace pelorun
