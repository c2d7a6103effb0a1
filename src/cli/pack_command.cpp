/*
 * Turns the command line into PackOptions, runs pack_package on them and reports the result. Most
 * options are bound straight to options_; the title and the identity, where "not given" must stay
 * distinct from a value, go to fields of their own and are copied over after parsing by
 * complete_options, which also settles the launcher, the thread count and the source date. run
 * then attaches the progress and interrupt callbacks, packs, and prints either an error or a
 * summary. parse_source_date_epoch stands apart and uses no command state.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <utility>

#include "cli/cli.h"
#include "cli/command.h"
#include "cli/launcher_lookup.h"
#include "pack/pack.h"
#include "zstd/zstd_compressor.h"

namespace pelorun {

namespace {

// hardware_concurrency gives 0 when the count is unknown, which becomes 1 here. The cap matches
// the upper bound that --threads accepts: 300 cores give 256.
int default_thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

// The identity options: named once, for their definitions and for the errors
// about their values.
constexpr IdentityFieldNames identity_option_names{.product_name = "--product-name",
                                                   .product_version = "--product-version",
                                                   .file_version = "--file-version",
                                                   .company = "--company",
                                                   .description = "--description",
                                                   .copyright = "--copyright",
                                                   .original_filename = "--original-filename"};

// define has to come before run: title_option_ is null until then, and complete_options reads
// through it.
class PackCommand final : public Command {
 public:
  explicit PackCommand(std::optional<std::vector<std::string>> application_args)
      : application_args_(std::move(application_args)) {
    options_.threads = default_thread_count();
    identity_.field_names = identity_option_names;
  }

  CLI::App& define(CLI::App& app) override {
    CLI::App& command = *app.add_subcommand("pack", "Pack INPUT_DIR into a launcher package");
    command.add_option("INPUT_DIR", options_.input_dir, "The folder to pack")->required();
    command
        .add_option("--exec", options_.exec,
                    "The program to start, as a path relative to INPUT_DIR (for example bin\\app.exe)")
        ->required();
    command.add_option("-o,--output", options_.output, "The package to write")->required();
    // The option itself is kept, because its count tells later whether --title was given.
    title_option_ = command.add_option("--title", title_, "The title of the progress window");
    command.add_flag("--side-file", options_.side_file,
                     "Write the payload to a .data file beside OUTPUT instead of into it");
    command
        .add_option("--level", options_.level,
                    "Zstandard compression level (default " + std::to_string(default_compression_level) + ")")
        ->check(CLI::Range(min_compression_level, max_compression_level));
    command.add_option("--threads", options_.threads, "Compression threads, 0 for one per core (the default)")
        ->check(CLI::Range(0, 256));
    command.add_flag("--console", options_.console,
                     "Make a console program, for a command-line tool: the shell waits for it and gets its "
                     "exit status, and it shows no window (the console launcher, "
                     "pelorun-launcher-console.exe, found as the windowed one is, or "
                     "$PELORUN_CONSOLE_LAUNCHER)");
    command.add_option("--launcher", launcher_,
                       "The launcher that carries the package (default: $PELORUN_LAUNCHER, else "
                       "pelorun-launcher.exe beside this program, else in ../share/pelorun/ from this "
                       "program's folder); with --console it must be a console launcher");
    command.add_flag("--keep-symlinks", options_.keep_symlinks,
                     "Store symbolic links as links (most Windows users cannot create them); by default "
                     "each is stored as what it points to");
    // expected(1) takes one pattern per use; a vector option would otherwise go on to take the
    // words after it, INPUT_DIR among them. TakeAll keeps the patterns of every use.
    command
        .add_option("--exclude", options_.exclude,
                    "Leave out the entries that PATTERN matches, as tar --exclude does (repeatable)")
        ->type_name("PATTERN")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command.add_flag("--force", options_.force, "Replace OUTPUT even when it is not a package");
    command.add_flag("--forward-args", options_.forward_args,
                     "Have the launcher pass its own command-line arguments (an opened document, for "
                     "example) to the program, after the ones given after --");
    add_verbosity_flags(command);
    define_identity_options(command);
    command.footer(
        "Everything after -- is given to the program as its arguments, unchanged and in order:\n"
        "  pelorun pack dist --exec app.exe -o setup.exe -- --mode \"two words\"\n"
        "\n"
        "Windowed or console: by default the package is a windowed program that unpacks behind a\n"
        "progress window, right for an application with windows of its own. For a command-line tool\n"
        "pass --console: cmd.exe and PowerShell then wait for the package, its input and output go\n"
        "through pipes and redirections, its status reaches %ERRORLEVEL% and $LASTEXITCODE, and\n"
        "errors are lines on standard error instead of dialogs. pack notes when --exec names a\n"
        "program of the other kind.");
    return command;
  }

  int run(Console& console) override;

 private:
  void define_identity_options(CLI::App& command) {
    CLI::Option_group* group = command.add_option_group(
        "Application identity", "The icon and names the package shows in Explorer and Task Manager");
    // Binds one option to its field and remembers it, so that complete_options can ask whether any
    // of the group was given. A field whose option is absent stays nullopt.
    const auto add = [&](std::string_view name, std::optional<std::string>& value, const std::string& help) {
      identity_options_.push_back(group->add_option(std::string(name), value, help));
    };
    add("--icon", identity_.icon_file, "The application's icon, an .ico file");
    add(identity_option_names.product_name, identity_.product_name, "The product's name");
    add(identity_option_names.product_version, identity_.product_version,
        "The product's version, 1 to 4 numbers: X.Y.Z.W");
    add(identity_option_names.file_version, identity_.file_version,
        "The file's version, 1 to 4 numbers: X.Y.Z.W (default: the product's)");
    add(identity_option_names.company, identity_.company, "The company's name");
    add(identity_option_names.description, identity_.description,
        "The file's description (default: the product's name)");
    add(identity_option_names.copyright, identity_.copyright, "The copyright notice");
    add(identity_option_names.original_filename, identity_.original_filename,
        "The file's original name (default: OUTPUT's file name)");
  }

  // Fills in what the options leave to the environment: the thread count,
  // the launcher, SOURCE_DATE_EPOCH. False, with the reason reported, when
  // one cannot be had.
  bool complete_options(Console& console);

  PackOptions options_;
  ApplicationIdentity identity_;
  std::string launcher_;
  std::string title_;
  // This pointer and those in identity_options_ belong to the CLI::App that define was given,
  // which must still exist when run reads their counts.
  CLI::Option* title_option_ = nullptr;
  std::vector<CLI::Option*> identity_options_;
  // Without a value, options_.args keeps its default; an empty list replaces it.
  std::optional<std::vector<std::string>> application_args_;
};

bool PackCommand::complete_options(Console& console) {
  // The constructor's default covers --threads left out; this covers an explicit 0.
  if (options_.threads == 0) {
    options_.threads = default_thread_count();
  }
  // Goes by the count and not by the text, so an empty title that was given is still passed on.
  if (title_option_->count() > 0) {
    options_.title = title_;
  }
  // One identity option is enough to hand over the whole identity, with the fields not given left
  // empty. With none, options_.identity keeps its default.
  if (std::ranges::any_of(identity_options_, [](const CLI::Option* option) { return option->count() > 0; })) {
    options_.identity = identity_;
  }
  if (application_args_) {
    // Moves the list out, so a second call would pass on a moved-from list.
    options_.args = std::move(*application_args_);
  }
  // A path from --launcher is taken as it stands, with no look at the environment. Only when it is
  // left out does the search run, and --console then picks the file name and the variable searched
  // by.
  if (launcher_.empty()) {
    auto launcher =
        find_launcher(launcher_search_of_this_process(options_.console ? console_launcher : windowed_launcher));
    if (!launcher) {
      report(console, "Error: " + launcher.error().text());
      return false;
    }
    options_.launcher = *launcher;
  } else {
    options_.launcher = launcher_;
  }
  // getenv gives null for an unset variable, which the parser takes as no date. A malformed value
  // ends the command before packing starts.
  auto epoch = parse_source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
  if (!epoch) {
    report(console, "Error: " + epoch.error().text());
    return false;
  }
  options_.source_date_epoch = *epoch;
  return true;
}

int PackCommand::run(Console& console) {
  if (!complete_options(console)) {
    return status_failed;
  }
  const bool show_bar = !verbosity_.quiet && console.err_is_terminal();
  // Declared ahead of the callbacks, which hold it by reference. It stays empty until `started`
  // brings the totals, and for good when no bar is to be shown.
  std::optional<ProgressBar> bar;
  console.catch_interrupts();
  // The callbacks refer to locals of run, so they must not be called once it has returned.
  // stop_requested lets the packer poll for an interrupt. partial_file_created registers a file
  // that the console may have to delete if the process is ended from outside, and committing
  // clears that list, after which a closing console no longer deletes those files.
  options_.progress = {
      .started =
          [&](std::uint64_t entries, std::uint64_t bytes) {
            // Mind the order: the callback receives entries, then bytes, while ProgressBar is
            // given bytes first. Both are 64-bit numbers, so a mix-up would compile.
            if (show_bar) {
              bar.emplace(console, bytes, entries);
            }
          },
      .entry_started =
          [&](std::string_view path) {
            if (verbosity_.verbose) {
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
      .committing = [&console] { console.keep_partial_files(); },
  };
  auto summary = pack_package(options_);
  // Finished first, so that the messages below come after the bar.
  if (bar) {
    bar->finish();
  }
  if (!summary) {
    // An interrupt ends the command without a word, as it ends other tools.
    const int signal = console.interrupt_signal();
    // Silence needs both a caught signal and an error of kind interrupted. If a write fails for
    // another reason just as Ctrl+C arrives, the error is still printed, though the status is that
    // of the interrupt.
    if (signal == 0 || summary.error().kind() != ErrorKind::interrupted) {
      console.write_err(error_lines("Error: ", summary.error(), verbosity_.verbose));
    }
    return signal != 0 ? interrupted_status(signal) : status_failed;
  }
  // Quiet drops the notes and the summary; errors were already reported above.
  if (verbosity_.quiet) {
    return 0;
  }
  // Goes to standard error, apart from the summary on standard output.
  if (const auto note = launcher_choice_note(summary->exec_kind, options_.console, options_.exec)) {
    console.write_err(*note + "\n");
  }
  if (summary->removed_signature_size != 0) {
    console.write_out("Removed the launcher's signature (" + std::to_string(summary->removed_signature_size) +
                      " bytes): sign the packed file instead\n");
  }
  // The last parenthesis is left open for the side file to continue. In one file: "Packed 3
  // entries, 500 bytes, into a.exe (200 bytes" and the final ")". With a side file, ") and a.data
  // (150 bytes" comes between.
  std::string text = "Packed " + std::to_string(summary->entries) + " entries, " +
                     std::to_string(summary->uncompressed_size) + " bytes, into " + options_.output + " (" +
                     std::to_string(summary->output_size) + " bytes";
  if (summary->layout == PackageLayout::side_file) {
    text += ") and " + summary->data_file + " (" + std::to_string(summary->payload_size) + " bytes";
  }
  console.write_out(text + ")\n");
  return 0;
}

}  // namespace

std::unique_ptr<Command> make_pack_command(std::optional<std::vector<std::string>> application_args) {
  return std::make_unique<PackCommand>(std::move(application_args));
}

// Three outcomes: nullopt for unset or empty, the seconds for a valid number, an error for
// anything else.
Result<std::optional<std::int64_t>> parse_source_date_epoch(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  const std::string_view text(value);
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character that does not fit, so the end must be checked too:
  // "12x" reads as 12 but stops at the x and is refused. A leading space or plus sign and a number
  // too large for 64 bits fail in from_chars itself; "-1" parses and is refused by its sign, while
  // "0" is accepted.
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return fail(ErrorKind::invalid_input,
                "SOURCE_DATE_EPOCH must be a whole number of seconds since 1970: " + std::string(text));
  }
  return seconds;
}

}  // namespace pelorun
