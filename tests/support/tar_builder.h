#pragma once

// Test-only helpers that make tar archives byte by byte, well-formed or not.
//
//   TarBuilder tar;
//   tar.directory("d/")
//       .file("d/a.txt", "hello")                  // ustar header, data, padding
//       .symlink("d/l", "a.txt")
//       .pax({{"path", std::string(150, 'p')}})    // 'x' header + records
//       .file("short", "data")
//       .end();                                    // two zero blocks
//   MemorySource source(tar.bytes());
//
// Malformed headers: make a TarHeader, change any raw field, add it.
//
//   TarHeader h(TarFormat::gnu, "x", tar_type::regular, 5);
//   h.raw(tar_field::size, "zz");                  // unreadable size
//   h.checksum("0000000");                         // stored as given
//   tar.header(h).data("hello").cut(600);          // cut inside the data
//
// Checksums are computed when a header is added, over the header as it is
// then, unless TarHeader::checksum() fixed the field.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "tar/tar_format.h"

namespace pelorun::testing {

// The header layout is the one the reader and the writer share.
using pelorun::TarField;
namespace tar_field {
using namespace pelorun::tar_field;
inline constexpr TarField type = pelorun::tar_field::type_flag;
}  // namespace tar_field

enum class TarFormat {
  ustar,  // "ustar\0" "00"
  gnu,    // "ustar " " \0"
  v7,     // no magic at all (old pre-POSIX header)
};

// One header block under construction.
class TarHeader {
 public:
  // Name, type and octal size set; mode 0644, uid/gid 0, mtime 1700000000,
  // and the magic of `format`. Everything else is zero.
  TarHeader(TarFormat format, std::string_view name, char type = '0', std::uint64_t size = 0);

  // Writes `bytes` at the start of the field and zeros the rest of it.
  // Bytes that do not fit are a test failure (and are dropped).
  TarHeader& raw(TarField field, std::string_view bytes);
  // Octal digits, zero-padded to length - 1, then a NUL.
  TarHeader& octal(TarField field, std::uint64_t value);
  // Base-256: high bit set in the first byte, the value big-endian in the
  // last 8 bytes (for an 8-byte field, in the low 63 bits).
  TarHeader& binary(TarField field, std::uint64_t value);

  TarHeader& name(std::string_view value) { return raw(tar_field::name, value); }
  TarHeader& prefix(std::string_view value) { return raw(tar_field::prefix, value); }
  TarHeader& link_name(std::string_view value) { return raw(tar_field::link_name, value); }
  TarHeader& type(char value) { return raw(tar_field::type, std::string_view(&value, 1)); }
  TarHeader& size(std::uint64_t value) { return octal(tar_field::size, value); }
  TarHeader& mode(std::uint32_t value) { return octal(tar_field::mode, value); }
  TarHeader& mtime(std::uint64_t value) { return octal(tar_field::mtime, value); }

  // GNU sparse map in the header: descriptor `index` (0..3), in octal.
  TarHeader& sparse(std::size_t index, std::uint64_t offset, std::uint64_t length);
  TarHeader& extended(bool value);  // isextended byte: 1 or 0
  TarHeader& real_size(std::uint64_t value) { return octal(tar_field::real_size, value); }

  // Fixes the checksum field to `field` (8 bytes at most, zero-filled);
  // it is then not computed.
  TarHeader& checksum(std::string_view field);

  // The 512 bytes, with the checksum filled in unless fixed.
  [[nodiscard]] std::string block() const;

 private:
  std::string bytes_;
  bool fixed_checksum_ = false;
};

// The checksum of a header block: its bytes with the checksum field counted
// as eight spaces.
[[nodiscard]] std::uint32_t tar_checksum(std::string_view block);

// One pax record, "LEN key=value\n", with LEN counting the whole record.
[[nodiscard]] std::string pax_record(std::string_view key, std::string_view value);

// A GNU sparse extension block: up to 21 (offset, length) descriptors in
// octal, and the isextended byte.
[[nodiscard]] std::string sparse_extension_block(std::span<const std::pair<std::uint64_t, std::uint64_t>> descriptors,
                                                 bool extended);

// One stored run of a sparse file.
struct SparseRun {
  std::uint64_t offset;
  std::string data;
};

class TarBuilder {
 public:
  // A header as built (checksum computed unless fixed).
  TarBuilder& header(const TarHeader& header);
  // `bytes`, then zeros up to the next block boundary.
  TarBuilder& data(std::string_view bytes);
  // `bytes` exactly as given.
  TarBuilder& raw(std::string_view bytes);
  // `count` all-zero blocks (the end of an archive is two).
  TarBuilder& end(std::size_t count = 2);

  // Whole entries in ustar format unless another is given.
  TarBuilder& file(std::string_view name, std::string_view content, TarFormat format = TarFormat::ustar);
  TarBuilder& directory(std::string_view name, TarFormat format = TarFormat::ustar);
  TarBuilder& symlink(std::string_view name, std::string_view target, TarFormat format = TarFormat::ustar);
  TarBuilder& hard_link(std::string_view name, std::string_view target, TarFormat format = TarFormat::ustar);

  // A pax header ('x' local, 'g' global) holding these records.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // A pax header whose data is exactly `data` (for malformed records).
  TarBuilder& pax_data(std::string_view data, char type = 'x');
  // GNU long name ('L') / long link name ('K') entries, as GNU tar writes
  // them: "././@LongLink", the text plus one NUL.
  TarBuilder& gnu_long_name(std::string_view name);
  TarBuilder& gnu_long_link(std::string_view target);

  // A GNU sparse file ('S'): the first 4 runs in the header, the others in
  // extension blocks of 21, then the runs' data back to back and padding.
  // The header's size is the sum of the run lengths.
  TarBuilder& gnu_sparse_file(std::string_view name, std::uint64_t real_size, const std::vector<SparseRun>& runs);

  // Keeps only the first `size` bytes.
  TarBuilder& cut(std::size_t size);
  // Drops the last `count` bytes.
  TarBuilder& cut_last(std::size_t count);

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A ByteSource over bytes in memory. Returns at most `max_read` bytes per
// read (to exercise callers with short reads) and, after fail_at(), fails
// with the given error once that many bytes have been handed out.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t max_read = std::numeric_limits<std::size_t>::max());

  MemorySource& fail_at(std::size_t position, Error error);

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

  // Bytes handed out so far.
  [[nodiscard]] std::size_t handed_out() const { return position_; }

 private:
  std::string bytes_;
  std::size_t max_read_;
  std::size_t position_ = 0;
  std::optional<std::pair<std::size_t, Error>> failure_;
};

}  // namespace pelorun::testing
