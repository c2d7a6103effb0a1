/*
 * The command line of pelorun: it turns arguments into one command's work and an exit status.
 * run() takes off what belongs to the packed application, describes the commands to CLI11, parses,
 * and hands the filled argument structures to the function of the chosen command. Those functions
 * call the packing, reading and extraction code, pass it callbacks that drive the progress bar and
 * the verbose listing, and write results and errors through the Console. Pack and extract also
 * poll the Console for an interrupt, which they report as 128 plus the signal. run_pelorun()
 * encloses it all and turns a stray exception into a failure status.
 */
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

#include "base/file.h"
#include "base/os_error.h"
#include "extract/extract_payload.h"
#include "pack/archive_tools.h"
#include "pack/file_system.h"
#include "pack/launcher_lookup.h"
#include "pack/package_description.h"
#include "pack/pack.h"
#include "pack/progress.h"
#include "temporary_directory/temporary_directory.h"
#include "zstd/parallel_frame_reader.h"
#include "zstd/zstd_compressor.h"

namespace pelorun {

namespace {

// A command that was understood but failed ends with 1; a command line that was not accepted ends
// with 2.
constexpr int status_failed = 1;
constexpr int status_usage = 2;

// One line on standard error.
void report(Console& console, std::string_view text) {
  console.write_err(std::string(text) + "\n");
}

// hardware_concurrency() may return 0 when the count is unknown, which becomes one thread. The cap
// of 256 is also the largest number --threads accepts.
int default_thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

// -q and -v, which every command takes.
struct Verbosity {
  bool quiet = false;    // no progress, no notes
  bool verbose = false;  // each entry listed as it is handled; causes of a failure
};

// CLI11 keeps references to the two fields and writes them while parsing, so `verbosity` must live
// at least until the parse is over.
void add_verbosity_flags(CLI::App& command, Verbosity& verbosity) {
  command.add_flag("-q,--quiet", verbosity.quiet, "Show no progress and no notes");
  command.add_flag("-v,--verbose", verbosity.verbose,
                   "List each entry as it is handled; on failure, show the chain of causes");
}

// The status of a command stopped by an interrupt, as a shell reports a
// program ended by that signal.
int interrupted_status(int signal) { return 128 + signal; }

// The error's text, and with `verbose` the chain of causes below it.
std::string error_lines(std::string_view prefix, const Error& error, bool verbose) {
  // Each line carries its own line end, so callers can append further lines or join several
  // results.
  std::string text = std::string(prefix) + error.text() + "\n";
  if (verbose) {
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
      text += "caused by: " + cause->text() + "\n";
    }
  }
  return text;
}

// A package that cannot be read: the launcher's own text first; then, when
// the file cannot even be opened, a line naming it, as tar does.
std::string package_failure_lines(const std::string& path, const Error& error, bool verbose) {
  std::string text = error_lines("Failed to read payload: ", error, verbose);
  // The error alone does not tell an unreadable file from one with bad content, so the file is
  // opened once more. Only if that fails too is the second line added.
  if (Result<File> file = File::open_for_reading(path); !file) {
    // With a system error code the message is the system's own; an error without one supplies its
    // own text.
    const std::optional<std::uint32_t> code = file.error().os_code();
    text += "pelorun: " + path + ": Cannot open: " + (code ? system_message(*code, path) : file.error().text()) + "\n";
  }
  return text;
}

// Lists entries as `tar -v` does: each path on a line of standard output,
// the progress bar (if any) making room for it.
void list_entry(Console& console, std::optional<ProgressBar>& bar, std::string_view path) {
  // The bar and the path may share one terminal, so the bar is wiped first or the path would be
  // written into it.
  if (bar) {
    bar->clear();
  }
  console.write_out(escape_for_listing(path) + "\n");
}

// What the pack command's options are parsed into. Most go straight into `options`; the rest wait
// here until run_pack() has decided whether they apply.
struct PackArguments {
  PackOptions options;
  ApplicationIdentity identity;
  // This and `has_title` record that an option was given, not that its value is non-empty: an
  // explicit --title "" still sets a title, while leaving it out keeps the field in `options`
  // untouched.
  bool has_identity = false;
  std::string launcher;
  std::string title;
  bool has_title = false;
  Verbosity verbosity;
};

// Names the word that is not a command, then lists the commands.
std::string unknown_command_text(const CLI::App& app, std::string_view word) {
  std::string text = "Error: unknown command '" + std::string(word) + "'\nCommands:";
  // The empty filter asks for all defined commands; the call without an argument would give only
  // those already parsed.
  for (const CLI::App* command : app.get_subcommands({})) {
    std::string name = command->get_name();
    // Pads the name to 9 characters so the descriptions line up: "list" gets 5 spaces, "extract"
    // 2. Taking the larger size means a longer name is not cut.
    name.resize(std::max<std::size_t>(name.size(), 9), ' ');
    text += "\n  " + name + command->get_description();
  }
  return text + "\nRun 'pelorun help COMMAND' for a command's options.";
}

// Completes the options with what the command line left open, runs the packing and reports the
// result. Everything that can be refused up front, such as a missing launcher or a malformed
// SOURCE_DATE_EPOCH, is checked before pack_package() starts.
int run_pack(PackArguments& arguments, Console& console) {
  PackOptions& options = arguments.options;
  // Only an explicit --threads 0 arrives here as 0, since run() presets the default count.
  if (options.threads == 0) {
    options.threads = default_thread_count();
  }
  if (arguments.has_title) {
    options.title = arguments.title;
  }
  if (arguments.has_identity) {
    options.identity = arguments.identity;
  }
  // A launcher named on the command line is taken as it is; the search happens only without one.
  if (arguments.launcher.empty()) {
    auto launcher = find_launcher(launcher_search_of_this_process());
    if (!launcher) {
      report(console, "Error: " + launcher.error().text());
      return status_failed;
    }
    options.launcher = *launcher;
  } else {
    options.launcher = arguments.launcher;
  }
  auto epoch = parse_source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
  if (!epoch) {
    report(console, "Error: " + epoch.error().text());
    return status_failed;
  }
  options.source_date_epoch = *epoch;

  const Verbosity& verbosity = arguments.verbosity;
  // A redirected standard error gets no bar, so logs are not filled with its drawing.
  const bool show_bar = !verbosity.quiet && console.err_is_terminal();
  std::optional<ProgressBar> bar;
  // Must precede pack_package(), whose callbacks ask the Console whether an interrupt has come.
  console.catch_interrupts();
  // These callbacks refer to locals of this function, while `options` belongs to the caller. They
  // may therefore not be called after run_pack() has returned.
  options.progress = {
      .started =
          [&](std::uint64_t entries, std::uint64_t bytes) {
            // The bar cannot be made earlier because the totals arrive with this callback. The
            // other callbacks test `bar`, so they do nothing where none is shown.
            if (show_bar) {
              bar.emplace(console, bytes, entries);
            }
          },
      .entry_started =
          [&](std::string_view path) {
            if (verbosity.verbose) {
              list_entry(console, bar, path);
            }
          },
      .bytes_done =
          [&](std::uint64_t bytes) {
            if (bar) {
              bar->advance(bytes);
            }
          },
      .entry_done =
          [&] {
            if (bar) {
              bar->entry_done();
            }
          },
      .stop_requested = [&console] { return console.interrupt_signal() != 0; },
      .partial_file_created = [&console](const std::string& path) { console.remove_on_interrupt(path); },
  };
  auto summary = pack_package(options);
  // The bar is ended before the error or the summary is written.
  if (bar) {
    bar->finish();
  }
  if (!summary) {
    // An interrupt ends the command without a word, as it ends other tools.
    const int signal = console.interrupt_signal();
    // Only an error of kind `interrupted` is kept silent. Another error that coincides with a
    // signal is still printed, although the status then reports the signal: 130 for signal 2.
    if (signal == 0 || summary.error().kind() != ErrorKind::interrupted) {
      console.write_err(error_lines("Error: ", summary.error(), verbosity.verbose));
    }
    return signal != 0 ? interrupted_status(signal) : status_failed;
  }
  if (verbosity.quiet) {
    return 0;
  }
  if (summary->removed_signature_size != 0) {
    console.write_out("Removed the launcher's signature (" + std::to_string(summary->removed_signature_size) +
                      " bytes): sign the packed file instead\n");
  }
  // The last parenthesis stays open here and is closed when the text is written, so a side file
  // can add its own size: "... into setup.exe (900 bytes) and setup.data (5000 bytes)".
  std::string text = "Packed " + std::to_string(summary->entries) + " entries, " +
                     std::to_string(summary->uncompressed_size) + " bytes, into " + options.output + " (" +
                     std::to_string(summary->output_size) + " bytes";
  if (summary->layout == PackageLayout::side_file) {
    text += ") and " + summary->data_file + " (" + std::to_string(summary->payload_size) + " bytes";
  }
  console.write_out(text + ")\n");
  return 0;
}

int run_inspect(const std::string& package, bool json, const Verbosity& verbosity, Console& console) {
  auto description = describe_package(package, json);
  if (!description) {
    console.write_err(package_failure_lines(package, description.error(), verbosity.verbose));
    // A launcher without a payload fails like a damaged package, so this case gets a line of its
    // own that names the reason.
    if (is_bare_launcher(package)) {
      report(console, "The file carries no package: it ends where its program image ends.");
    }
    return status_failed;
  }
  console.write_out(*description);
  return 0;
}

// Reads the package as the launcher does; on failure reports why.
std::optional<Package> open_package(const std::string& path, bool verbose, Console& console) {
  // Failures are printed here, so callers that get nothing back only have to return their status.
  auto package = read_package(path);
  if (!package) {
    console.write_err(package_failure_lines(path, package.error(), verbose));
    return std::nullopt;
  }
  return std::move(*package);
}

// The outermost folder that creating `directory` with its parents would
// make; empty when it exists.
std::string first_missing_folder(const std::string& directory) {
  // Climbs from `directory` towards the root and remembers the last missing path. For "a/b/c"
  // where only "a" exists it notes "a/b/c", then "a/b", stops at "a" and returns "a/b".
  std::string missing;
  for (std::string path = directory; path_type(path) == PathType::missing;) {
    missing = path;
    const std::string parent = directory_of(path);
    // A root is its own parent, and a plain relative name has the parent "."; neither leaves
    // anything further up to look at.
    if (parent == path || parent == ".") {
      break;
    }
    path = parent;
  }
  return missing;
}

// What the extract command's options are parsed into; unlike for pack, a thread count of 0 is
// passed on unchanged.
struct ExtractArguments {
  std::string package;
  std::string directory;
  bool force = false;
  bool keep_partial = false;
  int threads = 0;
  Verbosity verbosity;
};

// Prepares the target folder, extracts with the bar and listing attached, and on failure takes
// back the folders it made. Completion is the only way to status 0: a cancelled extraction returns
// without an error but still counts as failed.
int run_extract(const ExtractArguments& arguments, Console& console) {
  const Verbosity& verbosity = arguments.verbosity;
  // The package is read before the folder is touched, so an unreadable package leaves no new
  // folder behind.
  std::optional<Package> package = open_package(arguments.package, verbosity.verbose, console);
  if (!package) {
    return status_failed;
  }
  const std::string& directory = arguments.directory;
  // What this run creates it removes again when it fails.
  std::string created;
  switch (path_type(directory)) {
    case PathType::missing:
      // Must be asked before create_directories(), after which nothing would be missing any more.
      created = first_missing_folder(directory);
      if (auto made = create_directories(directory); !made) {
        console.write_err(error_lines("Error: ", made.error(), verbosity.verbose));
        return status_failed;
      }
      break;
    case PathType::directory:
      // With --force the folder's content is not examined. For an existing folder `created` stays
      // empty, so a failure later on removes neither the folder nor what was already in it.
      if (!arguments.force) {
        auto empty = directory_is_empty(directory);
        if (!empty) {
          console.write_err(error_lines("Error: ", empty.error(), verbosity.verbose));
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
  if (!verbosity.quiet && console.err_is_terminal()) {
    // The bar's whole is the size recorded in the metadata, which need not equal what the archive
    // holds; run_verify() reports such a difference.
    bar.emplace(console, package->metadata.uncompressed_size);
  }
  console.catch_interrupts();
  auto outcome = extract_payload(std::move(package->payload), directory,
                                 {.cancel_requested = [&console] { return console.interrupt_signal() != 0; },
                                  .entry_done =
                                      [&](std::uint64_t size) {
                                        if (bar) {
                                          bar->advance(size);
                                        }
                                      },
                                  .entry_started =
                                      [&](const TarEntry& entry) {
                                        // A pax global header names no file, so it gets no line.
                                        if (verbosity.verbose && entry.type_flag() != tar_type::pax_global) {
                                          list_entry(console, bar, entry.path_bytes());
                                        }
                                      }},
                                 arguments.threads);
  if (bar) {
    bar->finish();
  }
  if (outcome && *outcome == ExtractionOutcome::completed) {
    return 0;
  }
  std::string text;
  if (!outcome) {
    // Collected rather than printed at once, so that a failed removal below is reported after the
    // error that led to it.
    text = error_lines("Extraction error: ", outcome.error(), verbosity.verbose);
  }
  // Removing the outermost created folder takes its subfolders along: if "a/b/c" was asked for and
  // only "a" existed, "a/b" goes and "a" stays.
  if (!created.empty() && !arguments.keep_partial) {
    if (Status removed = remove_directory_tree(created); !removed) {
      text += error_lines("Error: cannot remove the partial " + created + ": ", removed.error(), verbosity.verbose);
    }
  }
  console.write_err(text);
  const int signal = console.interrupt_signal();
  // Signal 2 gives status 130. A failure without a signal gives 1.
  return signal != 0 ? interrupted_status(signal) : status_failed;
}

int run_list(const std::string& path, const Verbosity& verbosity, Console& console) {
  std::optional<Package> package = open_package(path, verbosity.verbose, console);
  if (!package) {
    return status_failed;
  }
  // Lines are written while the archive is being decoded, so a damaged package still lists the
  // entries ahead of the fault, followed by the error.
  auto listed = list_archive(std::move(package->payload),
                             [&](std::string_view line) { console.write_out(std::string(line) + "\n"); });
  if (!listed) {
    console.write_err(error_lines("Extraction error: ", listed.error(), verbosity.verbose));
    return status_failed;
  }
  return 0;
}

// Reads the payload to its end and judges it in two steps: a fault in the stream stops the check,
// while names Windows cannot hold are gathered and reported together afterwards. Either one gives
// status 1, even with --quiet.
int run_verify(const std::string& path, int threads, const Verbosity& verbosity, Console& console) {
  std::optional<Package> package = open_package(path, verbosity.verbose, console);
  if (!package) {
    return status_failed;
  }
  const std::uint64_t recorded = package->metadata.uncompressed_size;
  // Stays empty, since verifying shows no bar; list_entry() needs one to look at and then has
  // nothing to clear.
  std::optional<ProgressBar> no_bar;
  auto summary = verify_archive(
      std::move(package->payload),
      [&](std::string_view entry_path) {
        if (verbosity.verbose) {
          list_entry(console, no_bar, entry_path);
        }
      },
      threads);
  if (!summary) {
    console.write_err(error_lines("Extraction error: ", summary.error(), verbosity.verbose));
    return status_failed;
  }
  // The verification itself succeeded at this point, so these faults have to be asked for
  // separately.
  if (!summary->windows_check.faults().empty()) {
    report(console, "Error: " + summary->windows_check.describe("These entries cannot be unpacked on Windows:"));
    return status_failed;
  }
  if (verbosity.quiet) {
    return 0;
  }
  console.write_out("OK: " + std::to_string(summary->entries) + " entries, " +
                    std::to_string(summary->declared_bytes) + " bytes\n");
  // Compares the sum of the sizes in the tar headers with the recorded one. A difference is only
  // noted and leaves the status at 0.
  if (summary->declared_bytes != recorded) {
    // Not a fault of the package: the launcher accepts it, but its progress
    // bar will not end at 100 %.
    console.write_out("Note: the metadata gives uncompressed_size " + std::to_string(recorded) +
                      ", the archive holds " + std::to_string(summary->declared_bytes) + " bytes\n");
  }
  return 0;
}

// Takes its own copy of the arguments because it cuts and rewrites them before parsing. The
// commands must all be defined before the unknown-word check, which looks them up in `app`.
int run(std::vector<std::string> args, Console& console) {
  // Everything after the first "--" of `pack` is the application's: CLI11
  // must not see it, or it would read options and a second "--" there.
  std::vector<std::string> app_args;
  bool has_app_args = false;
  // Only `pack` starts a program with arguments, so for other commands "--" is left to CLI11.
  if (!args.empty() && args.front() == "pack") {
    // Only the first separator counts: "pack dist -- a -- b" leaves "pack dist" for parsing and
    // gives the application "a", "--" and "b".
    const auto separator = std::ranges::find(args, std::string("--"));
    if (separator != args.end()) {
      // Copied out before the erase, which removes these elements and invalidates the iterator.
      app_args.assign(separator + 1, args.end());
      args.erase(separator, args.end());
      has_app_args = true;
    }
  }

  // "pelorun help [COMMAND]" is the help of the program or of that command.
  if (!args.empty() && args.front() == "help") {
    // Rewrites the words into the form CLI11 knows: "help pack more" becomes "pack --help", and
    // "help" alone becomes "--help". At most one word after "help" is kept.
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
  // Preset so that leaving out --threads means one thread per core.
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
  // A level outside the range is rejected during the parse and so ends with the usage status,
  // before any packing.
  pack_command
      ->add_option("--level", pack.options.level,
                   "Zstandard compression level (default " + std::to_string(default_compression_level) + ")")
      ->check(CLI::Range(min_compression_level, max_compression_level));
  pack_command
      ->add_option("--threads", pack.options.threads, "Compression threads, 0 for one per core (the default)")
      ->check(CLI::Range(0, 256));
  pack_command->add_option("--launcher", pack.launcher,
                           "The launcher that carries the package (default: $PELORUN_LAUNCHER, else "
                           "pelorun-launcher.exe beside this program, else in ../share/pelorun/ from this "
                           "program's folder)");
  pack_command->add_flag("--keep-symlinks", pack.options.keep_symlinks,
                         "Store symbolic links as links (most Windows users cannot create them); by default "
                         "each is stored as what it points to");
  // Each --exclude takes exactly one value, so a folder name after it is not swallowed as a second
  // pattern, while TakeAll keeps the patterns of repeated options together.
  pack_command->add_option("--exclude", pack.options.exclude,
                           "Leave out the entries that PATTERN matches, as tar --exclude does (repeatable)")
      ->type_name("PATTERN")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  pack_command->add_flag("--force", pack.options.force, "Replace OUTPUT even when it is not a package");
  pack_command->add_flag("--forward-args", pack.options.forward_args,
                         "Have the launcher pass its own command-line arguments (an opened document, for "
                         "example) to the program, after the ones given after --");
  add_verbosity_flags(*pack_command, pack.verbosity);
  CLI::Option_group* identity = pack_command->add_option_group(
      "Application identity", "The icon and names the package shows in Explorer and Task Manager");
  // The pointers are kept so that the parse result can tell whether one of these options was used.
  // An identity option added later must be put in this list, or it would be ignored when given
  // alone.
  const std::vector<CLI::Option*> identity_options{
      identity->add_option("--icon", pack.identity.icon_file, "The application's icon, an .ico file"),
      identity->add_option("--product-name", pack.identity.product_name, "The product's name"),
      identity->add_option("--product-version", pack.identity.product_version,
                           "The product's version, 1 to 4 numbers: X.Y.Z.W"),
      identity->add_option("--file-version", pack.identity.file_version,
                           "The file's version, 1 to 4 numbers: X.Y.Z.W (default: the product's)"),
      identity->add_option("--company", pack.identity.company, "The company's name"),
      identity->add_option("--description", pack.identity.description,
                           "The file's description (default: the product's name)"),
      identity->add_option("--copyright", pack.identity.copyright, "The copyright notice"),
      identity->add_option("--original-filename", pack.identity.original_filename,
                           "The file's original name (default: OUTPUT's file name)"),
  };
  pack_command->footer(
      "Everything after -- is given to the program as its arguments, unchanged and in order:\n"
      "  pelorun pack dist --exec app.exe -o setup.exe -- --mode \"two words\"");

  // The options write into locals such as these during app.parse(), so they have to stay in scope
  // until the chosen command has run.
  std::string inspect_package;
  bool inspect_json = false;
  CLI::App* inspect_command = app.add_subcommand("inspect", "Show a package's layout and metadata");
  inspect_command->add_option("PACKAGE", inspect_package, "The package (launcher) file")->required();
  inspect_command->add_flag("--json", inspect_json, "Print one JSON object");
  Verbosity inspect_verbosity;
  add_verbosity_flags(*inspect_command, inspect_verbosity);

  const std::string decoding_threads_help = "Decoding threads, 0 for one per core (the default); at most " +
                                           std::to_string(ParallelFrameReader::max_decoders) + " are used";
  // Separate from the variables of the other commands, so that equal option names such as --force
  // and --threads do not share a value.
  ExtractArguments extract;
  CLI::App* extract_command =
      app.add_subcommand("extract", "Unpack a package into DIR with the launcher's own rules");
  extract_command->add_option("PACKAGE", extract.package, "The package (launcher) file")->required();
  extract_command->add_option("DIR", extract.directory, "Where to unpack; created if missing")->required();
  extract_command->add_flag("--force", extract.force, "Unpack into DIR even when it is not empty");
  extract_command->add_flag("--keep-partial", extract.keep_partial,
                            "Keep what was unpacked when unpacking fails or is interrupted");
  extract_command->add_option("--threads", extract.threads, decoding_threads_help)->check(CLI::Range(0, 256));
  add_verbosity_flags(*extract_command, extract.verbosity);

  std::string list_package;
  CLI::App* list_command = app.add_subcommand("list", "List the entries of a package's archive, as tar -tv does");
  list_command->add_option("PACKAGE", list_package, "The package (launcher) file")->required();
  Verbosity list_verbosity;
  add_verbosity_flags(*list_command, list_verbosity);

  std::string verify_package;
  CLI::App* verify_command = app.add_subcommand(
      "verify", "Decode the whole payload, checking every frame checksum and every tar header");
  verify_command->add_option("PACKAGE", verify_package, "The package (launcher) file")->required();
  int verify_threads = 0;
  verify_command->add_option("--threads", verify_threads, decoding_threads_help)->check(CLI::Range(0, 256));
  Verbosity verify_verbosity;
  add_verbosity_flags(*verify_command, verify_verbosity);

  // Asks CLI11 itself whether the word names a command, so the answer matches the one the parse
  // would reach. The const view of `app` selects the overload that returns pointers to const.
  const auto is_command = [&app = std::as_const(app)](const std::string& word) {
    return std::ranges::any_of(app.get_subcommands({}),
                               [&word](const CLI::App* command) { return command->check_name(word); });
  };
  // Gives a misspelt command the list of commands instead of CLI11's own message. Words starting
  // with "-" are options and, like an empty command line, are left to the parser. "help foo" also
  // ends up here, as "foo" is then the first word.
  if (!args.empty() && !args.front().starts_with('-') && !is_command(args.front())) {
    report(console, unknown_command_text(app, args.front()));
    return status_usage;
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    // CLI11's parse of a vector expects the last argument first and uses the vector up as it goes.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // Help and version requests arrive as exceptions too, with status 0. CLI11's various error
    // codes are all reduced to the usage status.
    const int status = app.exit(error, out, err);
    console.write_out(out.str());
    console.write_err(err.str());
    return status == 0 ? 0 : status_usage;
  }

  // The structures of commands that were not called keep their false defaults, so checking them
  // all finds only a conflict in the command that was.
  for (const Verbosity* verbosity :
       {&pack.verbosity, &inspect_verbosity, &extract.verbosity, &list_verbosity, &verify_verbosity}) {
    if (verbosity->quiet && verbosity->verbose) {
      report(console, "Error: --quiet and --verbose exclude each other");
      return status_usage;
    }
  }

  if (pack_command->parsed()) {
    // The counts are known only after the parse, which is why these two flags are set here and not
    // where the options are defined.
    pack.has_title = pack_command->count("--title") > 0;
    pack.has_identity = std::ranges::any_of(identity_options, [](const CLI::Option* option) { return option->count() > 0; });
    if (has_app_args) {
      pack.options.args = std::move(app_args);
    }
    return run_pack(pack, console);
  }
  if (inspect_command->parsed()) {
    return run_inspect(inspect_package, inspect_json, inspect_verbosity, console);
  }
  if (extract_command->parsed()) {
    return run_extract(extract, console);
  }
  if (list_command->parsed()) {
    return run_list(list_package, list_verbosity, console);
  }
  if (verify_command->parsed()) {
    return run_verify(verify_package, verify_threads, verify_verbosity, console);
  }
  return status_usage;
}

}  // namespace

// The entry point for main. An escaped exception becomes one error line and status 1.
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
  // An empty variable counts as unset; both give a successful result without a time.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  const std::string_view text(value);
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Requiring the parse to reach the end refuses "12x", and from_chars itself refuses " 12" and
  // "+12" because it skips no blanks and takes no plus sign. A number too large for 64 bits comes
  // back as an error; "-5" parses but is refused as negative.
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return fail(ErrorKind::invalid_input,
                "SOURCE_DATE_EPOCH must be a whole number of seconds since 1970: " + std::string(text));
  }
  return seconds;
}

}  // namespace pelorun
