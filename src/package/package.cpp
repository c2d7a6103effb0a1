/*
 * Locates a package at the end of an executable, checks its framing, and hands back its metadata
 * with a stream over the compressed payload. Control enters at read_package, which first asks
 * find_package_bounds where the package must end, then lets the last byte before that point choose
 * between a side data file and an embedded section. Both readers work backwards from the trailer
 * to the metadata and finish by building a PayloadStream. That stream wraps any ByteSource and is
 * limited by a length, checked by a digest, or neither. Callers of a checked stream must call
 * finish(), since a digest mismatch is reported only there.
 */
#include "package/package.h"

#include <array>
#include <cstring>

#include "base/os_error.h"
#include "base/path.h"

namespace pelorun {

namespace {

// Leaves the file just past the length field. read_embedded_package relies on that position to
// read the metadata next without another seek.
Result<std::uint64_t> read_length_at(File& file, std::uint64_t offset) {
  PELORUN_TRY(file.seek(offset));
  std::array<std::byte, package_length_size> bytes{};
  PELORUN_TRY(read_exact(file, bytes));
  return decode_length(bytes);
}

Result<PackageTrailer> read_trailer(File& file, std::uint64_t offset) {
  PELORUN_TRY(file.seek(offset));
  std::array<std::byte, PackageTrailer::size> bytes{};
  PELORUN_TRY(read_exact(file, bytes));
  return decode_trailer(bytes);
}

// Seeks to `file_size - back`, failing as the system does for a position
// before the start of the file.
Status seek_back_from_end(File& file, std::uint64_t file_size, std::uint64_t back) {
  // Both values are unsigned, so going back 9 bytes in a 5-byte file would wrap to a huge offset
  // instead of a negative one.
  if (back > file_size) {
    return fail(os_error(negative_seek_code()));
  }
  return file.seek(file_size - back);
}

// Reads `length` metadata bytes at the current position and parses them. The
// length is checked against what remains, and against the bound, before
// anything is allocated.
Result<Metadata> read_metadata(File& file, std::uint64_t remaining, std::uint64_t length) {
  if (length > remaining) {
    return fail(unexpected_end_error());
  }
  if (length > max_metadata_length) {
    return fail(ErrorKind::invalid_data, "Metadata too large: " + std::to_string(length) +
                                             " bytes (max: " + std::to_string(max_metadata_length) + ")");
  }
  // The cast cannot lose bits on any platform, because the length is at most max_metadata_length
  // (1 MiB) by now.
  std::string text(static_cast<std::size_t>(length), '\0');
  PELORUN_TRY(read_exact(file, std::as_writable_bytes(std::span(text))));
  auto metadata = parse_metadata(text);
  if (!metadata) {
    return fail(ErrorKind::invalid_data, metadata.error().display_text());
  }
  return std::move(*metadata);
}

// `file_size` is where the package ends and drives all the offsets; `physical_size` is the whole
// file, signature included, and is only reported in the location. `file` stays with the caller, as
// the payload comes from the data file.
Result<Package> read_side_file_package(std::string_view executable_path, File& file,
                                       std::uint64_t file_size, std::uint64_t physical_size) {
  std::string data_path = data_file_path(executable_path);
  PELORUN_TRY(seek_back_from_end(file, file_size, PackageTrailer::size));
  // Only the length at the front of the trailer is read, because read_package has already looked
  // at the flag. In this layout it is the length of the metadata, which sits right before the
  // trailer; in the embedded layout the same field gives the length of the whole section.
  std::array<std::byte, package_length_size> length_bytes{};
  PELORUN_TRY(read_exact(file, length_bytes));
  const std::uint64_t metadata_length = decode_length(length_bytes);

  const std::uint64_t trailer_at = trailer_offset(file_size);
  // Metadata longer than everything before the trailer would have to start before the file does.
  // This must be refused before the offset is computed from the two unsigned values.
  if (metadata_length > trailer_at) {
    return fail(os_error(negative_seek_code()));
  }
  const std::uint64_t metadata_offset = side_file_metadata_offset(trailer_at, metadata_length);
  PELORUN_TRY(file.seek(metadata_offset));
  PELORUN_TRY_ASSIGN(Metadata metadata,
                     read_metadata(file, file_size - metadata_offset, metadata_length));

  // Tested ahead of the open so that a missing data file gets a message with its path. The
  // metadata has to be parsed earlier still, since the presence of a digest decides how the file
  // is opened.
  if (!attributes_readable(data_path)) {
    return fail(ErrorKind::not_found, "Data file not found: " + data_path);
  }
  // Bytes checked against a recorded digest as they are read in order are
  // read again at their offsets by the decoders: no one may change them in
  // between.
  PELORUN_TRY_ASSIGN(File data_file,
                     File::open_for_reading(data_path, metadata.data_sha256 ? WritersWhileOpen::refused
                                                                            : WritersWhileOpen::allowed));
  auto data_source = std::make_unique<File>(std::move(data_file));
  std::optional<PayloadStream> payload;
  if (metadata.data_sha256) {
    PELORUN_TRY_ASSIGN(Sha256 hasher, Sha256::create());
    // `data_path` is copied here, not moved, because the location below still needs it.
    payload = PayloadStream::checked(std::move(data_source), std::move(hasher), *metadata.data_sha256, data_path);
  } else {
    payload = PayloadStream::whole(std::move(data_source));
  }

  PackageLocation location{
      .layout = PackageLayout::side_file,
      .file_size = physical_size,
      .metadata_offset = metadata_offset,
      .metadata_length = metadata_length,
      .payload_offset = 0,
      .payload_length = std::nullopt,
      .data_file = std::move(data_path),
  };
  return Package{std::move(metadata), std::move(*payload), std::move(location)};
}

Result<Package> read_embedded_package(File& file, std::uint64_t file_size, std::uint64_t physical_size) {
  // Has to come before trailer_offset, which needs a file at least as long as the trailer.
  if (file_size < min_embedded_file_size) {
    return fail(ErrorKind::invalid_data, "File too small to be a valid package (" +
                                             std::to_string(file_size) + " bytes)");
  }
  const std::uint64_t data_end = trailer_offset(file_size);
  PELORUN_TRY_ASSIGN(const PackageTrailer trailer, read_trailer(file, data_end));
  if (trailer.flag != static_cast<std::uint8_t>(PackageLayout::embedded)) {
    return fail(ErrorKind::invalid_data, "Invalid flag byte: expected 0 for embedded data, got " +
                                             std::to_string(trailer.flag));
  }
  const std::uint64_t section_length = trailer.length;
  // The upper bound keeps the section from starting before the file, so the offsets computed from
  // its length below cannot wrap.
  if (section_length < min_embedded_section_length || section_length > data_end) {
    return fail(ErrorKind::invalid_data,
                "Invalid data section size: " + std::to_string(section_length) +
                    " (file size: " + std::to_string(file_size) +
                    ", min: " + std::to_string(min_embedded_section_length) +
                    ", max: " + std::to_string(data_end) + ")");
  }
  const std::uint64_t section_start = embedded_section_offset(data_end, section_length);
  PELORUN_TRY_ASSIGN(const std::uint64_t metadata_length, read_length_at(file, section_start));
  const std::uint64_t metadata_offset = embedded_metadata_offset(section_start);
  // No seek is needed: read_length_at left the file where the metadata starts, so nothing may move
  // it between the two calls. The limit passed here runs to the end of the trailer, not of the
  // section, so metadata that overlaps the trailer gets through and is caught by the data_start
  // check.
  PELORUN_TRY_ASSIGN(Metadata metadata,
                     read_metadata(file, file_size - metadata_offset, metadata_length));

  // metadata_length <= file_size - metadata_offset here, so this cannot wrap.
  const std::uint64_t data_start = metadata_offset + metadata_length;
  if (data_start > data_end) {
    return fail(ErrorKind::invalid_data, "Invalid data section: data_start (" +
                                             std::to_string(data_start) + ") > data_end (" +
                                             std::to_string(data_end) + ")");
  }
  // The check above keeps this from wrapping. With metadata_offset 900, metadata_length 60 and
  // data_end 1000, the payload starts at 960 and is 40 bytes long; an empty payload gives 0 and is
  // accepted here.
  const std::uint64_t payload_length = data_end - data_start;
  if (payload_length > max_embedded_payload) {
    return fail(ErrorKind::invalid_data,
                "Data size too large: " + std::to_string(payload_length) + " bytes");
  }
  // The payload is streamed from the executable itself rather than copied
  // into memory, so memory stays flat whatever the payload's size.
  PELORUN_TRY(file.seek(data_start));
  PackageLocation location{
      .layout = PackageLayout::embedded,
      .file_size = physical_size,
      .metadata_offset = metadata_offset,
      .metadata_length = metadata_length,
      .payload_offset = data_start,
      .payload_length = payload_length,
      .data_file = {},
  };
  // Takes the file over from the caller. The stream starts at the source's current position, so
  // the seek to data_start must come before this move.
  return Package{std::move(metadata),
                 PayloadStream::bounded(std::make_unique<File>(std::move(file)), payload_length),
                 std::move(location)};
}

}  // namespace

struct PayloadStream::DigestCheck {
  Sha256 hasher;
  Sha256Digest expected;
  std::string data_path;
  // Set once the source has ended: its verdict, repeated for every later read.
  std::optional<Status> verdict;
};

// The position is asked of `source_`, not of the parameter, which has been moved from. This works
// because `source_` is declared before `start_` and so is initialized first. `length_` keeps the
// original limit while `remaining_` counts down.
PayloadStream::PayloadStream(std::unique_ptr<ByteSource> source, std::optional<std::uint64_t> remaining,
                             std::unique_ptr<DigestCheck> check)
    : source_(std::move(source)),
      remaining_(remaining),
      check_(std::move(check)),
      start_(source_->position()),
      length_(remaining) {}
// Defaulted here and not in the header, because destroying the unique_ptr to DigestCheck needs the
// complete type, which only this file defines.
PayloadStream::PayloadStream(PayloadStream&&) noexcept = default;
PayloadStream& PayloadStream::operator=(PayloadStream&&) noexcept = default;
PayloadStream::~PayloadStream() = default;

PayloadStream PayloadStream::checked(std::unique_ptr<ByteSource> source, Sha256 hasher,
                                     const Sha256Digest& expected, std::string data_path) {
  return PayloadStream(std::move(source), std::nullopt,
                       std::make_unique<DigestCheck>(std::move(hasher), expected, std::move(data_path)));
}

Result<std::size_t> PayloadStream::read_checked(std::span<std::byte> buffer) {
  DigestCheck& check = *check_;
  // Once the verdict is in, the hasher is finished and must not be fed again, so later reads
  // report the end without touching the source.
  if (check.verdict) {
    return 0;
  }
  PELORUN_TRY_ASSIGN(const std::size_t count, source_->read(buffer));
  // Only the bytes actually delivered are hashed, not the whole buffer. Errors from the source or
  // the hasher go straight to the caller and leave the verdict unset.
  if (count > 0) {
    PELORUN_TRY(check.hasher.update(std::span(buffer).first(count)));
    return count;
  }
  // The verdict waits for finish(): a reader that fails on damaged data
  // first reports that damage in its own words.
  Result<Sha256Digest> digest = check.hasher.finish();
  if (!digest) {
    check.verdict = fail(std::move(digest).error());
  } else if (*digest != check.expected) {
    // Replaced or changed after packing: the signature of the executable
    // does not cover this file, the recorded digest does.
    check.verdict = fail(ErrorKind::invalid_data, "the data file does not match its package: " + check.data_path);
  } else {
    check.verdict = Status{};
  }
  return 0;
}

// Reads on and discards the data until read_checked returns 0, which it does only with the verdict
// set, so the dereference is valid. A second call returns the same verdict again.
Status PayloadStream::finish() {
  if (!check_) {
    return {};
  }
  std::vector<std::byte> buffer(64 * 1024);
  for (;;) {
    PELORUN_TRY_ASSIGN(const std::size_t count, read_checked(buffer));
    if (count == 0) {
      return *check_->verdict;
    }
  }
}

PayloadStream PayloadStream::whole(std::unique_ptr<ByteSource> source) {
  return PayloadStream(std::move(source), std::nullopt, nullptr);
}

PayloadStream PayloadStream::bounded(std::unique_ptr<ByteSource> source, std::uint64_t length) {
  return PayloadStream(std::move(source), length, nullptr);
}

namespace {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    // `position_` never passes the size of `bytes_`, so the subtraction cannot wrap; at the end it
    // gives 0, which signals the end to the reader.
    const std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
    if (count > 0) {
      std::memcpy(buffer.data(), bytes_.data() + position_, count);
    }
    position_ += count;
    return count;
  }
  std::optional<std::uint64_t> position() const override { return position_; }
  // Leaves `position_` alone, so reads at an offset do not disturb the reading in order.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset >= bytes_.size()) {
      return 0;
    }
    const std::size_t count = std::min(buffer.size(), bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer.data(), bytes_.data() + offset, count);
    return count;
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t position_ = 0;
};

}  // namespace

PayloadStream PayloadStream::from_memory(std::vector<std::byte> bytes) {
  return whole(std::make_unique<MemorySource>(std::move(bytes)));
}

// Counts bytes for position() only when the read succeeds; the choice between checked, whole and
// bounded reading is made in read_in_order.
Result<std::size_t> PayloadStream::read(std::span<std::byte> buffer) {
  Result<std::size_t> count = read_in_order(buffer);
  if (count) {
    consumed_ += *count;
  }
  return count;
}

std::optional<std::uint64_t> PayloadStream::position() const {
  if (!start_) {
    return std::nullopt;
  }
  return consumed_;
}

// Uses only `start_` and `length_`, which read() never changes, and leaves `consumed_` as it is.
// In a bounded stream of 100 bytes, a 64-byte buffer at offset 90 is cut to 10 bytes and read at
// the source's `start_` + 90; offset 100 gives 0. Without a known start, the base class decides.
Result<std::size_t> PayloadStream::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  if (!start_) {
    return ByteSource::read_at(offset, buffer);
  }
  if (length_) {
    if (offset >= *length_) {
      return 0;
    }
    buffer = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *length_ - offset)));
  }
  return source_->read_at(*start_ + offset, buffer);
}

Result<std::size_t> PayloadStream::read_in_order(std::span<std::byte> buffer) {
  if (check_) {
    return read_checked(buffer);
  }
  if (!remaining_) {
    return source_->read(buffer);
  }
  // An empty buffer must return here: its count of 0 would otherwise be taken below for a source
  // that ended too early.
  if (*remaining_ == 0 || buffer.empty()) {
    return 0;
  }
  // Keeps the read off whatever follows the payload, which in an embedded package is the trailer.
  // With 100 bytes left and a 64-byte buffer, reads give at most 64, then 36, then 0.
  if (buffer.size() > *remaining_) {
    buffer = buffer.first(static_cast<std::size_t>(*remaining_));
  }
  PELORUN_TRY_ASSIGN(const std::size_t count, source_->read(buffer));
  if (count == 0) {
    // The file is shorter than its trailer said: it changed after it was checked.
    return fail(unexpected_end_error());
  }
  *remaining_ -= count;
  return count;
}

std::string data_file_path(std::string_view executable_path) {
  const std::size_t separator = last_separator(executable_path);
  const std::size_t name_start = separator == std::string_view::npos ? 0 : separator + 1;
  const std::string_view name = executable_path.substr(name_start);
  // The dot is searched for in the file name alone, so one in a folder name does not count:
  // `v1.2\setup` becomes `v1.2\setup.data`. Only the last extension is replaced, so `a.tar.gz`
  // becomes `a.tar.data`.
  const std::size_t dot = name.find_last_of('.');
  std::string path(executable_path);
  if (dot == std::string_view::npos || dot == 0) {
    return path + ".data";
  }
  path.resize(name_start + dot);
  return path + ".data";
}

Result<PackageBounds> find_package_bounds(File& file, std::uint64_t file_size) {
  PackageBounds bounds{.file_size = file_size, .end = file_size};
  // A file that is no PE image (or not one we can read) keeps the plain rule.
  const Result<PeImage> image = read_pe_image(file, file_size);
  if (!image) {
    return bounds;
  }
  bounds.image_end = image->end_of_raw_data();
  // Unlike unreadable headers, a bad security directory is passed on as an error. Falling back to
  // the end of the file could take signature bytes for the trailer.
  PELORUN_TRY_ASSIGN(bounds.certificate_table, find_certificate_table(*image, file_size));
  if (bounds.certificate_table) {
    bounds.end = bounds.certificate_table->offset;
  }
  return bounds;
}

Result<PackageBounds> read_package_bounds(std::string_view path) {
  PELORUN_TRY_ASSIGN(File file, File::open_for_reading(path));
  PELORUN_TRY_ASSIGN(const std::uint64_t file_size, file.size());
  return find_package_bounds(file, file_size);
}

Result<Package> read_package(std::string_view executable_path) {
  PELORUN_TRY_ASSIGN(File file, File::open_for_reading(executable_path));
  return read_package(executable_path, std::move(file));
}

// Checks for an empty file first, then finds the bounds, and only then looks for the flag, whose
// place depends on them. If a 5000-byte file has its certificate table at 4600, the flag is the
// byte at 4599.
Result<Package> read_package(std::string_view executable_path, File file) {
  PELORUN_TRY_ASSIGN(const std::uint64_t physical_size, file.size());
  if (physical_size == 0) {
    return fail(ErrorKind::invalid_data, "File is empty");
  }
  PELORUN_TRY_ASSIGN(const PackageBounds bounds, find_package_bounds(file, physical_size));
  // From here on the file is read as if it ended where the package must end.
  const std::uint64_t file_size = bounds.end;
  PELORUN_TRY(file.seek(file_size - 1));
  std::array<std::byte, 1> flag{};
  PELORUN_TRY(read_exact(file, flag));
  // Whatever does not name the side-file layout goes to the embedded reader, which checks the flag
  // again and rejects an unknown value with its own message.
  Result<Package> package = layout_named_by(std::to_integer<std::uint8_t>(flag[0])) == PackageLayout::side_file
                                ? read_side_file_package(executable_path, file, file_size, physical_size)
                                : read_embedded_package(file, file_size, physical_size);
  if (package && bounds.certificate_table) {
    package->location.certificate_table_offset = bounds.certificate_table->offset;
  }
  return package;
}

}  // namespace pelorun
