#include "pack/pack.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "base/batch_command_line.h"
#include "base/file.h"
#include "base/little_endian.h"
#include "base/path.h"
#include "base/path_error.h"
#include "base/sha256.h"
#include "base/utf.h"
#include "base/windows_path.h"
#include "tar/tar_reader.h"
#include "pack/file_system.h"
#include "pack/source_tree.h"
#include "tar/tar_writer.h"
#include "zstd/zstd_compressor.h"
#include "package/metadata.h"
#include "package/package_format.h"
#include "pe/pe_image.h"
#include "pe/pe_resources.h"

namespace pelorun {

namespace {

constexpr std::size_t copy_buffer_size = 1 << 20;

Error refusal(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }

Status check_stop(const PackProgress& progress) {
  if (progress.stop_requested && progress.stop_requested()) {
    return fail(ErrorKind::interrupted, "Packing was interrupted");
  }
  return {};
}

// Rebuilding over an earlier package needs no flag; anything else at the
// output's place is somebody's file.
Status check_replaceable(const PackOptions& options) {
  if (options.force) {
    return {};
  }
  const bool output_exists = path_type(options.output) != PathType::missing;
  Result<Package> earlier = fail(ErrorKind::not_found, "no earlier output");
  if (output_exists) {
    earlier = read_package(options.output);
  }
  if (output_exists && !earlier) {
    return fail(refusal("Output exists and is not a package: " + options.output + "; pass --force to replace it"));
  }
  if (options.side_file) {
    const std::string data_file = data_file_path(options.output);
    const bool earlier_data_file = earlier && earlier->location.layout == PackageLayout::side_file;
    if (!earlier_data_file && path_type(data_file) != PathType::missing) {
      return fail(refusal("The data file exists and is not the data of a package at the output: " + data_file +
                          "; pass --force to replace it"));
    }
  }
  return {};
}

// --exec is read as the launcher reads it on Windows: '/' and '\' both
// separate, and a drive or a leading separator makes it absolute.
Status check_exec(std::string_view exec) {
  if (is_windows_rooted(exec)) {
    return fail(refusal("--exec must be a path relative to the input folder: " + std::string(exec)));
  }
  const bool goes_up = !for_each_windows_component(exec, [](std::string_view component) { return component != ".."; });
  if (goes_up) {
    return fail(refusal("--exec must not contain '..': " + std::string(exec)));
  }
  return {};
}

// The archive path --exec stands for: "." and empty components dropped.
std::string archive_path_of(std::string_view exec) {
  std::string path;
  for_each_windows_component(exec, [&](std::string_view component) {
    if (!path.empty()) {
      path += '/';
    }
    path += component;
    return true;
  });
  return path;
}

// The launcher must be a program, and a bare one: a packed application given
// here would be packed inside the new package.
Status check_launcher(const std::string& launcher, bool console) {
  const Result<bool> pe = has_pe_signatures(launcher);
  if (!pe) {
    return fail(path_error("Cannot read launcher", launcher, pe.error()));
  }
  if (!*pe) {
    return fail(refusal("Launcher is not a Windows program (a PE image): " + launcher));
  }
  if (read_package(launcher)) {
    return fail(refusal("Launcher already carries a package: " + launcher +
                        "; pass the launcher itself, not a packed application"));
  }
  // Headers that cannot be read make a launcher of neither kind.
  const bool console_launcher = read_pe_subsystem(launcher).value_or(0) == pe_subsystem_windows_console;
  if (console && !console_launcher) {
    return fail(refusal("--console needs the console launcher (pelorun-launcher-console.exe), and " + launcher +
                        " is not a console program"));
  }
  if (!console && console_launcher) {
    return fail(refusal("Launcher is a console program: " + launcher + "; pass --console to pack with it"));
  }
  return {};
}

ExecKind exec_kind_of(const std::string& path) {
  const Result<std::uint16_t> subsystem = read_pe_subsystem(path);
  if (!subsystem) {
    return ExecKind::other;
  }
  switch (*subsystem) {
    case pe_subsystem_windows_console:
      return ExecKind::console;
    case pe_subsystem_windows_gui:
      return ExecKind::windowed;
    default:
      return ExecKind::other;
  }
}

// --exec must name a file of the folder that CreateProcessW can start.
// Returns what kind of program it is.
Result<ExecKind> check_exec_entry(const std::vector<SourceEntry>& entries, const PackOptions& options) {
  const std::string exec_path = archive_path_of(options.exec);
  const auto exec_entry = std::ranges::find(entries, exec_path, &SourceEntry::path);
  if (exec_path.empty() || exec_entry == entries.end()) {
    std::string text = "--exec names no regular file in the input folder: " + options.exec;
    const std::string folded = fold_windows_case(exec_path);
    const auto near = std::ranges::find_if(entries, [&](const SourceEntry& entry) {
      return entry.kind != SourceKind::directory && fold_windows_case(entry.path) == folded;
    });
    if (!exec_path.empty() && near != entries.end()) {
      text += "; did you mean " + near->path + "?";
    }
    return fail(refusal(std::move(text)));
  }
  if (exec_entry->kind == SourceKind::directory) {
    return fail(refusal("--exec names a folder, not a program: " + options.exec));
  }
  if (exec_entry->kind == SourceKind::symbolic_link) {
    return fail(refusal("--exec names no regular file in the input folder: " + options.exec));
  }
  if (is_batch_file_path(exec_path)) {
    return ExecKind::console;
  }
  // A hard link's data is read from the entry that holds it.
  const auto data_entry = exec_entry->kind == SourceKind::hard_link
                              ? std::ranges::find(entries, exec_entry->link_target, &SourceEntry::path)
                              : exec_entry;
  const Result<bool> pe = has_pe_signatures(data_entry->system_path);
  if (!pe) {
    return fail(path_error("Cannot read", data_entry->system_path, pe.error()));
  }
  if (!*pe) {
    return fail(refusal("--exec must name a program Windows can start (a PE image, or a .bat or .cmd file): " +
                        options.exec));
  }
  return exec_kind_of(data_entry->system_path);
}

Status check_utf8(std::string_view what, std::string_view text) {
  if (!is_valid_utf8(text)) {
    return fail(refusal(std::string(what) + " is not valid UTF-8: " + utf8_lossy(text)));
  }
  return {};
}

Status check_output(const PackOptions& options, const std::string& input) {
  const std::string name = last_component(options.output);
  if (name.empty() || name == "." || name == "..") {
    return fail(refusal("Output must name a file: " + options.output));
  }
  if (path_type(options.output) == PathType::directory) {
    return fail(refusal("Output is a folder: " + options.output));
  }
  const std::string parent = directory_of(options.output);
  auto directory = canonical_path(parent);
  if (!directory || path_type(*directory) != PathType::directory) {
    return fail(refusal("Output folder not found: " + parent));
  }
  if (path_is_within(*directory, input)) {
    return fail(refusal("Output must not be inside the input folder: " + options.output));
  }
  if (options.side_file && data_file_path(options.output) == options.output) {
    // The data file would be the output itself and be overwritten by it.
    return fail(refusal("With --side-file the output must not end in .data: " + options.output));
  }
  return check_replaceable(options);
}

// The launcher as it goes into the output. A signature it carries is removed
// (the certificate table cut off, the security directory entry cleared): it
// would not cover the package, and only the packed file can be signed.
struct LauncherCopy {
  std::vector<std::byte> bytes;
  std::uint64_t removed_signature_size = 0;
};

Result<LauncherCopy> read_launcher(const std::string& launcher) {
  const auto cannot_read = [&](const Error& reason) { return fail(path_error("Cannot read launcher", launcher, reason)); };
  auto file = File::open_for_reading(launcher);
  if (!file) {
    return cannot_read(file.error());
  }
  auto size = file->size();
  if (!size) {
    return cannot_read(size.error());
  }
  LauncherCopy copy;
  std::uint64_t keep = *size;
  std::optional<std::size_t> security_entry;
  if (auto image = read_pe_image(*file, *size)) {
    auto table = find_certificate_table(*image, *size);
    if (!table) {
      return cannot_read(table.error());
    }
    if (*table) {
      keep = (*table)->offset;
      copy.removed_signature_size = (*table)->size;
      security_entry = static_cast<std::size_t>(image->directory_entry_offset(pe_security_directory));
    }
  }
  copy.bytes.resize(static_cast<std::size_t>(keep));
  if (auto seek = file->seek(0); !seek) {
    return cannot_read(seek.error());
  }
  if (auto read = read_exact(*file, copy.bytes); !read) {
    return cannot_read(read.error());
  }
  if (security_entry) {
    std::fill_n(copy.bytes.begin() + static_cast<std::ptrdiff_t>(*security_entry), pe_directory_entry_size, std::byte{0});
  }
  return copy;
}

// Zero bytes that make `length` a multiple of 8: a signing tool appends its
// certificate table on an 8-byte boundary and would otherwise pad the file
// itself, putting bytes between the package's trailer and the table.
Status write_alignment_padding(ByteSink& out, std::uint64_t length) {
  static constexpr std::array<std::byte, 8> zeros{};
  return out.write(std::span(zeros).first(static_cast<std::size_t>((8 - length % 8) % 8)));
}

Status copy_file_into(const std::string& path, ByteSink& out) {
  PELORUN_TRY_ASSIGN(File file, File::open_for_reading(path));
  std::vector<std::byte> buffer(copy_buffer_size);
  for (;;) {
    PELORUN_TRY_ASSIGN(const std::size_t count, file.read(buffer));
    if (count == 0) {
      return {};
    }
    PELORUN_TRY(out.write(std::span(buffer).first(count)));
  }
}

// The launcher as it goes into the package: without a signature of its own,
// and with the application's identity in its resources when one is given, in
// which case the PE checksum is made over the whole output file.
struct LauncherImage {
  std::vector<std::byte> bytes;
  std::uint64_t removed_signature_size = 0;
  std::optional<std::uint64_t> checksum_offset = std::nullopt;
};

Result<LauncherImage> prepare_launcher(const PackOptions& options) {
  PELORUN_TRY_ASSIGN(LauncherCopy copy, read_launcher(options.launcher));
  LauncherImage image{.bytes = std::move(copy.bytes), .removed_signature_size = copy.removed_signature_size};
  if (!options.identity) {
    return image;
  }
  ApplicationIdentity identity = *options.identity;
  if (!identity.original_filename) {
    identity.original_filename = last_component(options.output);
  }
  PELORUN_TRY_ASSIGN(const IdentityResources resources, make_identity_resources(identity));
  auto rewritten = apply_identity_resources(image.bytes, resources);
  if (!rewritten) {
    return fail(rewritten.error().with_text("Cannot give the launcher " + options.launcher +
                                            " the application's icon and version: " + rewritten.error().text()));
  }
  PELORUN_TRY_ASSIGN(const PeImage headers, parse_pe_image(*rewritten));
  image.checksum_offset = headers.checksum_offset;
  image.bytes = std::move(*rewritten);
  return image;
}

// Passes every byte of the output on, summing them for the PE checksum when
// there is one to make.
class ChecksumSink final : public ByteSink {
 public:
  ChecksumSink(PendingFile& out, std::optional<std::uint64_t> checksum_offset)
      : out_(out), checksum_offset_(checksum_offset) {
    if (checksum_offset) {
      checksum_.emplace(*checksum_offset);
    }
  }

  Status write(std::span<const std::byte> bytes) override {
    if (checksum_) {
      checksum_->add(bytes);
    }
    return out_.write(bytes);
  }

  // Puts the checksum of everything written into the header.
  Status finish() {
    if (!checksum_) {
      return {};
    }
    std::array<std::byte, 4> field{};
    write_le32(field, 0, checksum_->value());
    return out_.overwrite(*checksum_offset_, field);
  }

 private:
  PendingFile& out_;
  std::optional<std::uint64_t> checksum_offset_;
  std::optional<PeChecksum> checksum_;
};

// Passes bytes on and keeps the SHA-256 of all of them.
class DigestingSink final : public ByteSink {
 public:
  DigestingSink(ByteSink& out, Sha256 hasher) : out_(out), hasher_(std::move(hasher)) {}
  Status write(std::span<const std::byte> bytes) override {
    PELORUN_TRY(hasher_.update(bytes));
    return out_.write(bytes);
  }
  [[nodiscard]] Result<Sha256Digest> finish() { return hasher_.finish(); }

 private:
  ByteSink& out_;
  Sha256 hasher_;
};

// Counts the compressed bytes on their way to the file and stops a payload
// the embedded layout cannot hold as soon as it grows past the limit.
class PayloadSink final : public ByteSink {
 public:
  PayloadSink(ByteSink& out, std::uint64_t limit) : out_(out), limit_(limit) {}

  Status write(std::span<const std::byte> bytes) override {
    count_ += bytes.size();
    if (count_ > limit_) {
      return fail(refusal("The compressed payload is larger than " + std::to_string(limit_) +
                          " bytes, the most a package can hold inside the launcher; pass "
                          "--side-file to write it to a data file beside the output"));
    }
    return out_.write(bytes);
  }
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

 private:
  ByteSink& out_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

char type_of(SourceKind kind) {
  switch (kind) {
    case SourceKind::directory:
      return tar_type::directory;
    case SourceKind::hard_link:
      return tar_type::hard_link;
    case SourceKind::symbolic_link:
      return tar_type::symbolic_link;
    case SourceKind::regular_file:
      break;
  }
  return tar_type::regular;
}

TarHeader header_of(const SourceEntry& entry, const std::optional<std::int64_t>& source_date_epoch) {
  TarHeader header;
  header.path = entry.kind == SourceKind::directory ? entry.path + "/" : entry.path;
  header.type = type_of(entry.kind);
  header.mode = entry.mode;
  header.size = entry.kind == SourceKind::regular_file ? entry.size : 0;
  header.mtime = entry.mtime;
  if (source_date_epoch && header.mtime > *source_date_epoch) {
    header.mtime = *source_date_epoch;
  }
  header.link_name = entry.link_target;
  return header;
}

// The exact length of the tar that write_archive produces.
std::uint64_t archive_size(const std::vector<SourceEntry>& entries) {
  std::uint64_t size = tar_end_size;
  for (const SourceEntry& entry : entries) {
    const TarHeader header = header_of(entry, std::nullopt);
    size += encode_tar_header(header).size() + header.size + tar_padding(header.size);
  }
  return size;
}

Error changed_while_packing(const SourceEntry& entry) {
  return Error(ErrorKind::invalid_data, "Cannot pack " + entry.system_path +
                                            ": the file changed while it was being packed");
}

Status write_file_data(const SourceEntry& entry, ByteSink& sink, std::vector<std::byte>& buffer,
                       const PackProgress& progress) {
  auto file = File::open_for_reading(entry.system_path);
  if (!file) {
    return fail(path_error("Cannot read", entry.system_path, file.error()));
  }
  // Exactly the size the header declared: a file that grew or shrank since
  // the scan would break the archive.
  std::uint64_t remaining = entry.size;
  for (;;) {
    const std::size_t wanted =
        remaining == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    auto count = file->read(std::span(buffer).first(wanted));
    if (!count) {
      return fail(path_error("Cannot read", entry.system_path, count.error()));
    }
    if (remaining == 0) {
      return *count == 0 ? Status{} : fail(changed_while_packing(entry));
    }
    if (*count == 0) {
      return fail(changed_while_packing(entry));
    }
    PELORUN_TRY(sink.write(std::span(buffer).first(*count)));
    remaining -= *count;
    if (progress.bytes_done) {
      progress.bytes_done(*count);
    }
    PELORUN_TRY(check_stop(progress));
  }
}

Status write_archive(const std::vector<SourceEntry>& entries, const PackOptions& options, ByteSink& sink) {
  std::vector<std::byte> buffer(copy_buffer_size);
  static constexpr std::array<std::byte, tar_end_size> zeros{};
  const PackProgress& progress = options.progress;
  for (const SourceEntry& entry : entries) {
    PELORUN_TRY(check_stop(progress));
    const TarHeader header = header_of(entry, options.source_date_epoch);
    if (progress.entry_started) {
      progress.entry_started(header.path);
    }
    PELORUN_TRY(sink.write(encode_tar_header(header)));
    if (entry.kind == SourceKind::regular_file) {
      PELORUN_TRY(write_file_data(entry, sink, buffer, progress));
      PELORUN_TRY(sink.write(std::span(zeros).first(tar_padding(entry.size))));
    }
    if (progress.entry_done) {
      progress.entry_done();
    }
  }
  return sink.write(zeros);
}

// Compresses the archive into `sink`; returns the archive's length.
Result<std::uint64_t> write_payload(const std::vector<SourceEntry>& entries, const PackOptions& options,
                                    ByteSink& sink) {
  const std::uint64_t size = archive_size(entries);
  PELORUN_TRY_ASSIGN(ZstdCompressor compressor,
                     ZstdCompressor::create({.level = options.level,
                                             .threads = options.threads,
                                             .pledged_size = size},
                                            sink));
  PELORUN_TRY(write_archive(entries, options, compressor));
  PELORUN_TRY(compressor.finish());
  return size;
}

// Everything the package is checked for before anything is read or written.
Status check_options(const PackOptions& options) {
  switch (path_type(options.input_dir)) {
    case PathType::missing:
      return fail(refusal("Input folder not found: " + options.input_dir));
    case PathType::directory:
      break;
    default:
      return fail(refusal("Input is not a folder: " + options.input_dir));
  }
  PELORUN_TRY(check_exec(options.exec));
  PELORUN_TRY(check_utf8("--exec", options.exec));
  if (options.title) {
    PELORUN_TRY(check_utf8("--title", *options.title));
  }
  for (const std::string& arg : options.args) {
    PELORUN_TRY(check_utf8("An argument", arg));
  }
  // The launcher starts a batch file through cmd.exe, which cannot carry every argument.
  if (is_batch_file_path(options.exec)) {
    PELORUN_TRY(check_batch_arguments(options.args));
  }
  PELORUN_TRY_ASSIGN(const std::string input, canonical_path(options.input_dir));
  PELORUN_TRY(check_output(options, input));
  if (path_type(options.launcher) != PathType::regular_file) {
    return fail(refusal("Launcher not found: " + options.launcher));
  }
  return check_launcher(options.launcher, options.console);
}

// The entries of the input folder, in archive order, one of them the program
// --exec names, and what kind of program that is.
struct ScannedInput {
  std::vector<SourceEntry> entries;
  ExecKind exec_kind = ExecKind::other;
};

Result<ScannedInput> scan_input(const PackOptions& options) {
  PELORUN_TRY_ASSIGN(std::vector<SourceEntry> entries,
                     scan_source_tree(options.input_dir, {.keep_symlinks = options.keep_symlinks,
                                                          .exclude = options.exclude,
                                                          .stop_requested = options.progress.stop_requested}));
  PELORUN_TRY_ASSIGN(const ExecKind exec_kind, check_exec_entry(entries, options));
  return ScannedInput{.entries = std::move(entries), .exec_kind = exec_kind};
}

std::uint64_t file_data_size(const std::vector<SourceEntry>& entries) {
  std::uint64_t size = 0;
  for (const SourceEntry& entry : entries) {
    if (entry.kind == SourceKind::regular_file) {
      size += entry.size;
    }
  }
  return size;
}

// Each output file is written under a temporary name and only moved into
// place once complete; an early return removes it.
Result<PendingFile> create_pending(const std::string& path, const PackProgress& progress) {
  PELORUN_TRY_ASSIGN(PendingFile file, PendingFile::create(path));
  if (progress.partial_file_created) {
    progress.partial_file_created(file.temporary_path());
  }
  return file;
}

// What both layout writers put together: the folder's entries and the
// launcher, going first into the output.
struct PackageParts {
  const PackOptions& options;
  const std::vector<SourceEntry>& entries;
  const LauncherImage& launcher;
};

// The payload goes to the data file, hashed as it is written; the output is
// the launcher, then the metadata that records the hash, then the trailer.
// The data file is returned uncommitted: it goes into place with the output.
Result<PendingFile> write_side_file_layout(const PackageParts& parts, Metadata record, ChecksumSink& out,
                                           PackSummary& summary) {
  summary.layout = PackageLayout::side_file;
  summary.data_file = data_file_path(parts.options.output);
  PELORUN_TRY_ASSIGN(PendingFile data, create_pending(summary.data_file, parts.options.progress));
  // The executable's signature does not cover the data file; the digest
  // in the metadata does.
  PELORUN_TRY_ASSIGN(Sha256 hasher, Sha256::create());
  DigestingSink digesting(data, std::move(hasher));
  PELORUN_TRY_ASSIGN(summary.archive_size, write_payload(parts.entries, parts.options, digesting));
  PELORUN_TRY_ASSIGN(record.data_sha256, digesting.finish());
  summary.payload_size = data.size();
  const std::vector<std::byte> tail = encode_side_file_tail(format_metadata(record));
  PELORUN_TRY(out.write(parts.launcher.bytes));
  PELORUN_TRY(write_alignment_padding(out, parts.launcher.bytes.size() + tail.size()));
  PELORUN_TRY(out.write(tail));
  PELORUN_TRY(out.finish());
  return data;
}

// The output is the launcher, the metadata, the payload and the trailer. The
// padding before the package depends on the payload's compressed length, so
// the payload is made first, beside the output.
Status write_embedded_layout(const PackageParts& parts, const Metadata& record, ChecksumSink& out,
                             PackSummary& summary) {
  summary.layout = PackageLayout::embedded;
  PELORUN_TRY_ASSIGN(PendingFile compressed,
                     create_pending(parts.options.output + ".payload", parts.options.progress));
  PayloadSink payload(compressed, parts.options.embedded_payload_limit);
  PELORUN_TRY_ASSIGN(summary.archive_size, write_payload(parts.entries, parts.options, payload));
  summary.payload_size = payload.count();
  const std::string metadata = format_metadata(record);
  const std::vector<std::byte> head = encode_embedded_head(metadata);
  const auto trailer = encode_trailer(embedded_trailer(metadata.size(), payload.count()));
  PELORUN_TRY(out.write(parts.launcher.bytes));
  PELORUN_TRY(write_alignment_padding(
      out, parts.launcher.bytes.size() + head.size() + payload.count() + trailer.size()));
  PELORUN_TRY(out.write(head));
  PELORUN_TRY(copy_file_into(compressed.temporary_path(), out));
  PELORUN_TRY(out.write(trailer));
  return out.finish();
}

}  // namespace

Result<PackSummary> pack_package(const PackOptions& options) {
  PELORUN_TRY(check_options(options));
  PELORUN_TRY_ASSIGN(const LauncherImage launcher, prepare_launcher(options));
  PELORUN_TRY_ASSIGN(ScannedInput input, scan_input(options));
  const std::vector<SourceEntry> entries = std::move(input.entries);

  PackSummary summary;
  summary.exec_kind = input.exec_kind;
  summary.entries = entries.size();
  summary.uncompressed_size = file_data_size(entries);
  summary.removed_signature_size = launcher.removed_signature_size;
  if (options.progress.started) {
    options.progress.started(summary.entries, summary.uncompressed_size);
  }
  const Metadata record{
      .exec = options.exec,
      .args = options.args,
      .title = options.title,
      .uncompressed_size = summary.uncompressed_size,
      .forward_args = options.forward_args,
  };

  PELORUN_TRY_ASSIGN(PendingFile output, create_pending(options.output, options.progress));
  ChecksumSink sink(output, launcher.checksum_offset);
  const PackageParts parts{.options = options, .entries = entries, .launcher = launcher};
  std::optional<PendingFile> data_file;
  if (options.side_file) {
    PELORUN_TRY_ASSIGN(data_file, write_side_file_layout(parts, record, sink, summary));
  } else {
    PELORUN_TRY(write_embedded_layout(parts, record, sink, summary));
  }
  summary.output_size = output.size();
  if (options.progress.committing) {
    options.progress.committing();
  }
  // The data file first: until the executable that names its digest is in
  // place, the old executable and its data file are put back on failure.
  PELORUN_TRY(data_file ? commit_together(*data_file, output) : output.commit());
  return summary;
}

std::optional<std::string> launcher_choice_note(ExecKind exec_kind, bool console, std::string_view exec) {
  if (exec_kind == ExecKind::console && !console) {
    return "Note: " + std::string(exec) +
           " is a console program, and the package is a windowed one: cmd.exe and PowerShell do not wait "
           "for it, its output lands on the next prompt and its exit status is lost; pack with --console "
           "for a command-line tool";
  }
  if (exec_kind == ExecKind::windowed && console) {
    return "Note: " + std::string(exec) +
           " is a windowed program, and --console makes the package a console one: started from Explorer "
           "it opens a console window that stays while the application runs; leave out --console for a "
           "windowed application";
  }
  return std::nullopt;
}

}  // namespace pelorun
