/*
 * Unpacks a package into a folder and cleans up after a run that does not complete. The package is
 * opened before the folder is touched, so a file that cannot be opened leaves no new folder
 * behind. Then the folder is created or checked, interrupts are caught, and the payload is
 * unpacked with callbacks that feed the progress bar. The outermost folder made, which
 * prepare_directory hands back to run, marks what a failed run may delete.
 */
#include <utility>

#include "base/path.h"
#include "cli/command.h"
#include "extract/extract_payload.h"
#include "pack/file_system.h"
#include "temporary_directory/temporary_directory.h"

namespace pelorun {

namespace {

// The outermost folder that creating `directory` with its parents would
// make; empty when it exists.
std::string first_missing_folder(const std::string& directory) {
  // Walks upwards, keeping the last path found missing. With only /a present, /a/b/c sets
  // `missing` to /a/b/c, then to /a/b, and the loop ends at /a: the result is /a/b.
  std::string missing;
  for (std::string path = directory; path_type(path) == PathType::missing;) {
    missing = path;
    const std::string parent = directory_of(path);
    // Nothing is left above such a path. Without the break, a missing root that is its own parent
    // would be looked at forever.
    if (parent == path || parent == ".") {
      break;
    }
    path = parent;
  }
  return missing;
}

class ExtractCommand final : public Command {
 public:
  // CLI11 keeps references to these fields and fills them while parsing, so the command object has
  // to stay where it is until then.
  CLI::App& define(CLI::App& app) override {
    CLI::App& command = *app.add_subcommand("extract", "Unpack a package into DIR with the launcher's own rules");
    command.add_option("PACKAGE", package_, "The package (launcher) file")->required();
    command.add_option("DIR", directory_, "Where to unpack; created if missing")->required();
    command.add_flag("--force", force_, "Unpack into DIR even when it is not empty");
    command.add_flag("--keep-partial", keep_partial_, "Keep what was unpacked when unpacking fails or is interrupted");
    command.add_option("--threads", threads_, decoding_threads_help())->check(CLI::Range(0, 256));
    add_verbosity_flags(command);
    return command;
  }

  int run(Console& console) override;

 private:
  // Makes DIR ready to unpack into: creates it when missing, noting in
  // `created` the outermost folder made; refuses one that is not empty
  // unless forced. False, with the reason reported, when it cannot be used.
  bool prepare_directory(std::string& created, Console& console);

  std::string package_;
  std::string directory_;
  bool force_ = false;
  bool keep_partial_ = false;
  int threads_ = 0;
};

bool ExtractCommand::prepare_directory(std::string& created, Console& console) {
  switch (path_type(directory_)) {
    case PathType::missing:
      // Worked out before the folders are made: afterwards none is missing, and the new ones could
      // not be told from the old.
      created = first_missing_folder(directory_);
      if (auto made = create_directories(directory_); !made) {
        console.write_err(error_lines("Error: ", made.error(), verbosity_.verbose));
        return false;
      }
      return true;
    case PathType::directory:
      if (!force_) {
        auto empty = directory_is_empty(directory_);
        // Two answers in one: the Result tells whether the folder could be read, the value inside
        // it whether it is empty.
        if (!empty) {
          console.write_err(error_lines("Error: ", empty.error(), verbosity_.verbose));
          return false;
        }
        if (!*empty) {
          report(console, "Error: " + directory_ + " is not empty; pass --force to extract into it anyway");
          return false;
        }
      }
      return true;
    default:
      report(console, "Error: " + directory_ + " is not a folder");
      return false;
  }
}

int ExtractCommand::run(Console& console) {
  std::optional<Package> package = open_package(package_, verbosity_.verbose, console);
  if (!package) {
    return status_failed;
  }
  // What this run creates it removes again when it fails.
  std::string created;
  if (!prepare_directory(created, console)) {
    return status_failed;
  }

  // Stays empty when quiet or when standard error is redirected, so each use below tests it first.
  std::optional<ProgressBar> bar;
  if (!verbosity_.quiet && console.err_is_terminal()) {
    bar.emplace(console, package->metadata.uncompressed_size);
  }
  // From here a first interrupt is recorded for cancel_requested to see, which lets the clean-up
  // below run.
  console.catch_interrupts();
  auto outcome = extract_payload(std::move(package->payload), directory_,
                                 {.cancel_requested = [&console] { return console.interrupt_signal() != 0; },
                                  .entry_done =
                                      [&](std::uint64_t size) {
                                        if (bar) {
                                          bar->advance(size);
                                        }
                                      },
                                  .entry_started =
                                      [&](const TarEntry& entry) {
                                        // A pax global header carries attributes for later entries
                                        // and is no file itself, so it is not listed.
                                        if (verbosity_.verbose && entry.type_flag() != tar_type::pax_global) {
                                          list_entry(console, bar, entry.path_bytes());
                                        }
                                      }},
                                 threads_);
  if (bar) {
    bar->finish();
  }
  if (outcome && *outcome == ExtractionOutcome::completed) {
    return 0;
  }
  // Stays empty when the extraction stopped without an error; such a run prints something only if
  // the removal fails.
  std::string text;
  if (!outcome) {
    text = error_lines("Extraction error: ", outcome.error(), verbosity_.verbose);
  }
  // `created` is empty when DIR was there before, so whatever was unpacked into an existing folder
  // stays, and the user's own files with it.
  if (!created.empty() && !keep_partial_) {
    if (Status removed = remove_directory_tree(created); !removed) {
      text += error_lines("Error: cannot remove the partial " + created + ": ", removed.error(), verbosity_.verbose);
    }
  }
  console.write_err(text);
  const int signal = console.interrupt_signal();
  // An interrupt decides the status even when the extraction also gave an error.
  return signal != 0 ? interrupted_status(signal) : status_failed;
}

}  // namespace

std::unique_ptr<Command> make_extract_command() { return std::make_unique<ExtractCommand>(); }

}  // namespace pelorun
