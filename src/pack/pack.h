#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "package/package.h"
#include "pe/application_identity.h"

namespace pelorun {

// Chosen by measurement (README.md has the table): past 9 the ratio barely
// moves until 19, which packs 20 to 30 times slower and unpacks a third
// slower for about 15 % less.
inline constexpr int default_compression_level = 9;

// What pack_package tells while it works; each member may be left empty.
struct PackProgress {
  // Once the folder is read: the entries and the bytes of file data to pack.
  std::function<void(std::uint64_t entries, std::uint64_t bytes)> started;
  // Before each entry goes into the archive, with its archive path (a
  // folder's ends in '/').
  std::function<void(std::string_view path)> entry_started;
  // As file data goes into the archive.
  std::function<void(std::uint64_t bytes)> bytes_done;
  // After each entry.
  std::function<void()> entry_done;
  // Polled between pieces of work; true stops packing with an `interrupted`
  // error, leaving no file behind.
  std::function<bool()> stop_requested;
  // Each temporary file as it is created, before anything is written to it.
  std::function<void(const std::string& path)> partial_file_created;
  // Once everything is written, just before the files are moved into place:
  // from here on the command must run to its end, since a side-file
  // package's two files are replaced as a pair (commit_together).
  std::function<void()> committing;
};

// What --exec starts, as a shell sees it: a console program (a batch file
// too, which runs in cmd.exe), which the shell waits for; a windowed one,
// which it does not; or neither that the packer can tell.
enum class ExecKind { console, windowed, other };

struct PackOptions {
  std::string input_dir;
  std::string exec;  // relative to input_dir; stored in the metadata as given
  std::string output;
  std::string launcher;  // the file the package is appended to
  std::vector<std::string> args;
  std::optional<std::string> title;
  bool side_file = false;
  bool keep_symlinks = false;
  // Patterns of entries to leave out, matched as `tar --exclude` matches
  // them (source_tree.h says how).
  std::vector<std::string> exclude;
  // Replace an existing output (or data file) that is not a package of
  // ours; without it only an earlier package is replaced.
  bool force = false;
  // The launcher passes its own arguments on after `args`.
  bool forward_args = false;
  // The launcher is the console build (its Subsystem field says so; checked):
  // the package is a console program that a shell waits for. Without it a
  // console launcher is refused, so that the choice is always spelt out.
  bool console = false;
  int level = default_compression_level;
  int threads = 1;
  // Modification times later than this are stored as this (reproducible
  // builds' SOURCE_DATE_EPOCH).
  std::optional<std::int64_t> source_date_epoch;
  // The application's icon and names in the launcher copy's resources; its
  // original file name defaults to the output's. Without it the launcher is
  // copied byte for byte.
  std::optional<ApplicationIdentity> identity;
  // The most compressed bytes the embedded layout may hold; tests lower it.
  std::uint64_t embedded_payload_limit = max_embedded_payload;
  PackProgress progress;
};

struct PackSummary {
  PackageLayout layout = PackageLayout::embedded;
  std::uint64_t entries = 0;
  std::uint64_t uncompressed_size = 0;  // as recorded in the metadata
  std::uint64_t archive_size = 0;       // the tar, before compression
  std::uint64_t payload_size = 0;       // compressed
  std::uint64_t output_size = 0;
  std::string data_file;  // side-file layout
  // The size of the certificate table cut from a signed launcher; 0 when the
  // launcher was not signed.
  std::uint64_t removed_signature_size = 0;
  ExecKind exec_kind = ExecKind::other;
};

// A note for the user when the launcher does not suit the program `exec`
// names: a console program in the windowed launcher, or a windowed program in
// the console launcher; what they will see, and the option that changes it.
[[nodiscard]] std::optional<std::string> launcher_choice_note(ExecKind exec_kind, bool console, std::string_view exec);

// Writes the package: the launcher, then the metadata and the compressed tar
// of the input folder, in the embedded or side-file layout. Either every
// output file is complete and in place, or none was touched.
[[nodiscard]] Result<PackSummary> pack_package(const PackOptions& options);

}  // namespace pelorun
