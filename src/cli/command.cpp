/*
 * Gives the commands their shared flags, failure texts, package opening and entry listing.
 * Failures go to standard error and listed paths to standard output, so a listing can be piped
 * alone. A package that fails to open passes through open_package, package_failure_lines and
 * error_lines in turn.
 */
#include "cli/command.h"

#include <utility>

#include "base/file.h"
#include "base/os_error.h"
#include "inspect/listing.h"
#include "zstd/parallel_frame_reader.h"

namespace pelorun {

void Command::add_verbosity_flags(CLI::App& command) {
  command.add_flag("-q,--quiet", verbosity_.quiet, "Show no progress and no notes");
  command.add_flag("-v,--verbose", verbosity_.verbose,
                   "List each entry as it is handled; on failure, show the chain of causes");
}

void report(Console& console, std::string_view text) {
  console.write_err(std::string(text) + "\n");
}

std::string error_lines(std::string_view prefix, const Error& error, bool verbose) {
  std::string text = std::string(prefix) + error.text() + "\n";
  if (verbose) {
    // Starts at the cause, since the error's own text is already on the first line.
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
      text += "caused by: " + cause->text() + "\n";
    }
  }
  return text;
}

// SIGINT (2) gives 130; finish_process compares against the same sum.
int interrupted_status(int signal) { return 128 + signal; }

std::string package_failure_lines(const std::string& path, const Error& error, bool verbose) {
  std::string text = error_lines("Failed to read payload: ", error, verbose);
  // Opened again only to see whether opening itself fails; a readable file with a bad payload gets
  // no second line.
  if (Result<File> file = File::open_for_reading(path); !file) {
    const std::optional<std::uint32_t> code = file.error().os_code();
    text += "pelorun: " + path + ": Cannot open: " + (code ? system_message(*code, path) : file.error().text()) + "\n";
  }
  return text;
}

std::optional<Package> open_package(const std::string& path, bool verbose, Console& console) {
  auto package = read_package(path);
  if (!package) {
    console.write_err(package_failure_lines(path, package.error(), verbose));
    // The reason is already printed here, so a caller only has to return its status.
    return std::nullopt;
  }
  return std::move(*package);
}

void list_entry(Console& console, std::optional<ProgressBar>& bar, std::string_view path) {
  if (bar) {
    bar->clear();
  }
  console.write_out(escape_for_listing(path) + "\n");
}

std::string decoding_threads_help() {
  return "Decoding threads, 0 for one per core (the default); at most " +
         std::to_string(ParallelFrameReader::max_decoders) + " are used";
}

}  // namespace pelorun
