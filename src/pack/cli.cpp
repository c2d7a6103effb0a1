#include "pack/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "base/executable_path.h"
#include "extract/extract_archive.h"
#include "pack/archive_tools.h"
#include "pack/file_system.h"
#include "pack/package_description.h"
#include "pack/pack.h"
#include "pack/progress.h"
#include "zstd/zstd_compressor.h"

namespace pelorun {

namespace {

constexpr int status_failed = 1;
constexpr int status_usage = 2;

constexpr std::string_view launcher_file_name = "pelorun-launcher.exe";

std::string default_launcher_description() {
  return "The launcher that carries the package (default: " + std::string(launcher_file_name) +
         " beside this program)";
}

// One line on standard error.
void report(Console& console, std::string_view text) {
  console.write_err(std::string(text) + "\n");
}

int default_thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

struct PackArguments {
  PackOptions options;
  std::string launcher;
  std::string title;
  bool has_title = false;
};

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

int run_pack(PackArguments& arguments, Console& console) {
  PackOptions& options = arguments.options;
  if (options.threads == 0) {
    options.threads = default_thread_count();
  }
  if (arguments.has_title) {
    options.title = arguments.title;
  }
  if (arguments.launcher.empty()) {
    auto program = running_executable_path();
    const std::string launcher = default_launcher_path(program ? *program : std::string());
    if (path_type(launcher) != PathType::regular_file) {
      report(console, "Error: Launcher not found: " + launcher + "; pass --launcher FILE to name one");
      return status_failed;
    }
    options.launcher = launcher;
  } else {
    options.launcher = arguments.launcher;
  }
  auto epoch = parse_source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
  if (!epoch) {
    report(console, "Error: " + epoch.error().text());
    return status_failed;
  }
  options.source_date_epoch = *epoch;
  auto summary = pack_package(options);
  if (!summary) {
    report(console, "Error: " + summary.error().text());
    return status_failed;
  }
  if (summary->removed_signature_size != 0) {
    console.write_out("Removed the launcher's signature (" + std::to_string(summary->removed_signature_size) +
                      " bytes): sign the packed file instead\n");
  }
  std::string text = "Packed " + std::to_string(summary->entries) + " entries, " +
                     std::to_string(summary->uncompressed_size) + " bytes, into " + options.output + " (" +
                     std::to_string(summary->output_size) + " bytes";
  if (summary->layout == PackageLayout::side_file) {
    text += ") and " + summary->data_file + " (" + std::to_string(summary->payload_size) + " bytes";
  }
  console.write_out(text + ")\n");
  return 0;
}

int run_inspect(const std::string& package, bool json, Console& console) {
  auto description = describe_package(package, json);
  if (!description) {
    report(console, "Failed to read payload: " + description.error().text());
    if (is_bare_launcher(package)) {
      report(console, "The file carries no package: it ends where its program image ends.");
    }
    return status_failed;
  }
  console.write_out(*description);
  return 0;
}

// The error's text, and with `verbose` the chain of causes below it.
std::string error_lines(std::string_view prefix, const Error& error, bool verbose) {
  std::string text = std::string(prefix) + error.text() + "\n";
  if (verbose) {
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
      text += "caused by: " + cause->text() + "\n";
    }
  }
  return text;
}

// Reads the package as the launcher does; on failure reports the launcher's
// own text.
std::optional<Package> open_package(const std::string& path, bool verbose, Console& console) {
  auto package = read_package(path);
  if (!package) {
    console.write_err(error_lines("Failed to read payload: ", package.error(), verbose));
    return std::nullopt;
  }
  return std::move(*package);
}

struct ExtractArguments {
  std::string package;
  std::string directory;
  bool force = false;
  bool verbose = false;
};

int run_extract(const ExtractArguments& arguments, Console& console) {
  std::optional<Package> package = open_package(arguments.package, arguments.verbose, console);
  if (!package) {
    return status_failed;
  }
  const std::string& directory = arguments.directory;
  switch (path_type(directory)) {
    case PathType::missing:
      if (auto created = create_directories(directory); !created) {
        console.write_err(error_lines("Error: ", created.error(), arguments.verbose));
        return status_failed;
      }
      break;
    case PathType::directory:
      if (!arguments.force) {
        auto empty = directory_is_empty(directory);
        if (!empty) {
          console.write_err(error_lines("Error: ", empty.error(), arguments.verbose));
          return status_failed;
        }
        if (!*empty) {
          report(console, "Error: " + directory + " is not empty; pass --force to extract into it anyway");
          return status_failed;
        }
      }
      break;
    default:
      report(console, "Error: " + directory + " is not a folder");
      return status_failed;
  }

  std::optional<ProgressBar> bar;
  if (console.err_is_terminal()) {
    bar.emplace(console, package->metadata.uncompressed_size);
  }
  auto outcome = extract_archive(std::move(package->payload), directory,
                                 {.cancel_requested = [] { return false; },
                                  .entry_done =
                                      [&](std::uint64_t size) {
                                        if (bar) {
                                          bar->advance(size);
                                        }
                                      }});
  if (bar) {
    bar->finish();
  }
  if (!outcome) {
    console.write_err(error_lines("Extraction error: ", outcome.error(), arguments.verbose));
    return status_failed;
  }
  return 0;
}

int run_list(const std::string& path, Console& console) {
  std::optional<Package> package = open_package(path, false, console);
  if (!package) {
    return status_failed;
  }
  auto listed = list_archive(std::move(package->payload),
                             [&](std::string_view line) { console.write_out(std::string(line) + "\n"); });
  if (!listed) {
    report(console, "Extraction error: " + listed.error().text());
    return status_failed;
  }
  return 0;
}

int run_verify(const std::string& path, Console& console) {
  std::optional<Package> package = open_package(path, false, console);
  if (!package) {
    return status_failed;
  }
  const std::uint64_t recorded = package->metadata.uncompressed_size;
  auto summary = verify_archive(std::move(package->payload));
  if (!summary) {
    report(console, "Extraction error: " + summary.error().text());
    return status_failed;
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

int run(std::vector<std::string> args, Console& console) {
  // Everything after the first "--" of `pack` is the application's: CLI11
  // must not see it, or it would read options and a second "--" there.
  std::vector<std::string> app_args;
  bool has_app_args = false;
  if (!args.empty() && args.front() == "pack") {
    const auto separator = std::ranges::find(args, std::string("--"));
    if (separator != args.end()) {
      app_args.assign(separator + 1, args.end());
      args.erase(separator, args.end());
      has_app_args = true;
    }
  }

  // "pelorun help [COMMAND]" is the help of the program or of that command.
  if (!args.empty() && args.front() == "help") {
    args.erase(args.begin());
    args.resize(std::min<std::size_t>(args.size(), 1));
    args.push_back("--help");
  }

  CLI::App app("Packs a folder into a self-extracting Windows launcher, and looks into such packages.",
               "pelorun");
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every command");
  app.set_version_flag("-V,--version", std::string("pelorun ") + PELORUN_VERSION);

  PackArguments pack;
  pack.options.threads = default_thread_count();
  CLI::App* pack_command = app.add_subcommand("pack", "Pack INPUT_DIR into a launcher package");
  pack_command->add_option("INPUT_DIR", pack.options.input_dir, "The folder to pack")->required();
  pack_command
      ->add_option("--exec", pack.options.exec,
                   "The program to start, as a path relative to INPUT_DIR (for example bin\\app.exe)")
      ->required();
  pack_command->add_option("-o,--output", pack.options.output, "The package to write")->required();
  pack_command->add_option("--title", pack.title, "The title of the progress window");
  pack_command->add_flag("--side-file", pack.options.side_file,
                         "Write the payload to a .data file beside OUTPUT instead of into it");
  pack_command
      ->add_option("--level", pack.options.level,
                   "Zstandard compression level (default " + std::to_string(default_compression_level) + ")")
      ->check(CLI::Range(min_compression_level, max_compression_level));
  pack_command
      ->add_option("--threads", pack.options.threads, "Compression threads, 0 for one per core (the default)")
      ->check(CLI::Range(0, 256));
  pack_command->add_option("--launcher", pack.launcher, default_launcher_description());
  pack_command->add_flag("--keep-symlinks", pack.options.keep_symlinks,
                         "Store symbolic links as links (most Windows users cannot create them); by default "
                         "each is stored as what it points to");
  pack_command->footer(
      "Everything after -- is given to the program as its arguments, unchanged and in order:\n"
      "  pelorun pack dist --exec app.exe -o setup.exe -- --mode \"two words\"");

  std::string inspect_package;
  bool inspect_json = false;
  CLI::App* inspect_command = app.add_subcommand("inspect", "Show a package's layout and metadata");
  inspect_command->add_option("PACKAGE", inspect_package, "The package (launcher) file")->required();
  inspect_command->add_flag("--json", inspect_json, "Print one JSON object");

  ExtractArguments extract;
  CLI::App* extract_command =
      app.add_subcommand("extract", "Unpack a package into DIR with the launcher's own rules");
  extract_command->add_option("PACKAGE", extract.package, "The package (launcher) file")->required();
  extract_command->add_option("DIR", extract.directory, "Where to unpack; created if missing")->required();
  extract_command->add_flag("--force", extract.force, "Unpack into DIR even when it is not empty");
  extract_command->add_flag("--verbose", extract.verbose, "On failure, show the chain of causes too");

  std::string list_package;
  CLI::App* list_command = app.add_subcommand("list", "List the entries of a package's archive, as tar -tv does");
  list_command->add_option("PACKAGE", list_package, "The package (launcher) file")->required();

  std::string verify_package;
  CLI::App* verify_command = app.add_subcommand(
      "verify", "Decode the whole payload, checking every frame checksum and every tar header");
  verify_command->add_option("PACKAGE", verify_package, "The package (launcher) file")->required();

  const auto is_command = [&app = std::as_const(app)](const std::string& word) {
    return std::ranges::any_of(app.get_subcommands({}),
                               [&word](const CLI::App* command) { return command->check_name(word); });
  };
  if (!args.empty() && !args.front().starts_with('-') && !is_command(args.front())) {
    report(console, unknown_command_text(app, args.front()));
    return status_usage;
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    console.write_out(out.str());
    console.write_err(err.str());
    return status == 0 ? 0 : status_usage;
  }

  if (pack_command->parsed()) {
    pack.has_title = pack_command->count("--title") > 0;
    if (has_app_args) {
      pack.options.args = std::move(app_args);
    }
    return run_pack(pack, console);
  }
  if (inspect_command->parsed()) {
    return run_inspect(inspect_package, inspect_json, console);
  }
  if (extract_command->parsed()) {
    return run_extract(extract, console);
  }
  if (list_command->parsed()) {
    return run_list(list_package, console);
  }
  if (verify_command->parsed()) {
    return run_verify(verify_package, console);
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

Result<std::optional<std::int64_t>> parse_source_date_epoch(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  const std::string_view text(value);
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return fail(ErrorKind::invalid_input,
                "SOURCE_DATE_EPOCH must be a whole number of seconds since 1970: " + std::string(text));
  }
  return seconds;
}

std::string default_launcher_path(std::string_view program) {
  const std::string directory = directory_of(program);
  return directory + (directory.ends_with('/') || directory.ends_with('\\') ? "" : "/") +
         std::string(launcher_file_name);
}

}  // namespace pelorun
