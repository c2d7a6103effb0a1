#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "tar/tar_format.h"

namespace pelorun {

// One stretch of an entry's content: either bytes stored in the archive or a
// hole of zeros (GNU sparse files).
struct TarDataChunk {
  bool hole = false;
  std::uint64_t length = 0;
};

// One entry, with the metadata entries before it (GNU long names, pax local
// headers) already folded in.
class TarEntry {
 public:
  // The 512-byte header block as stored.
  std::array<std::byte, tar_block_size> header{};
  // Data of the GNU long name / long link entries and pax local header that
  // preceded this entry, if any.
  std::optional<std::string> long_name;
  std::optional<std::string> long_link_name;
  std::optional<std::string> pax_records;
  // The declared size: from the header, or pax `size` when the header says 0;
  // for a GNU sparse file, its full size with holes.
  std::uint64_t size = 0;
  // How the content is laid out; one data chunk of `size` bytes unless sparse.
  std::vector<TarDataChunk> chunks;

  [[nodiscard]] char type_flag() const noexcept { return static_cast<char>(header[tar_field::type_flag.offset]); }
  // "ustar\0" "00" (POSIX) and "ustar " " \0" (GNU) headers.
  [[nodiscard]] bool is_ustar() const noexcept;
  [[nodiscard]] bool is_gnu() const noexcept;

  // The path: GNU long name (one trailing NUL dropped), else pax `path`, else
  // the header's prefix/name. Raw bytes, not checked as UTF-8.
  [[nodiscard]] std::string path_bytes() const;
  // The link name: GNU long link name, else pax `linkpath`, else the header's
  // link name field; nothing when absent.
  [[nodiscard]] std::optional<std::string> link_name_bytes() const;
  // The header's own prefix/name, for messages.
  [[nodiscard]] std::string header_path_bytes() const;

  // Header fields; nothing when the field cannot be read.
  [[nodiscard]] std::optional<std::uint32_t> mode() const;
  [[nodiscard]] std::optional<std::uint64_t> mtime() const;
  [[nodiscard]] std::optional<std::uint64_t> uid() const;
  [[nodiscard]] std::optional<std::uint64_t> gid() const;
};

// The most a GNU long name, long link name or pax extended header may hold:
// far beyond any path a system can use, and small enough to keep in memory.
inline constexpr std::uint64_t max_held_entry_size = 1024 * 1024;

// Reads a tar archive strictly forward from a byte source; never seeks.
// The archive ends at its first all-zero header block, or where the data
// ends exactly on a block boundary.
class TarReader {
 public:
  // `source` must outlive the reader.
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, or nothing at the end of the archive. Skips what is left
  // of the previous entry's data and padding first.
  [[nodiscard]] Result<std::optional<TarEntry>> next();

  // Reads the current entry's stored bytes (the data chunks, back to back).
  // Returns 0 at their end; returns fewer bytes in total than stored when the
  // stream below ends early, which the caller treats as a failure.
  [[nodiscard]] Result<std::size_t> read_data(std::span<std::byte> buffer);

 private:
  [[nodiscard]] Result<std::optional<TarEntry>> read_entry();
  [[nodiscard]] Result<std::optional<TarEntry>> read_header(const std::optional<std::string>& pax_records);
  [[nodiscard]] Status read_sparse_map(TarEntry& entry);
  [[nodiscard]] Result<std::string> read_whole_data();
  [[nodiscard]] Result<bool> read_block(std::span<std::byte, tar_block_size> block, std::string_view cut_text);
  [[nodiscard]] Status skip_to(std::uint64_t target);

  ByteSource& source_;
  std::uint64_t position_ = 0;     // bytes consumed from the source
  std::uint64_t next_header_ = 0;  // where the next header starts
  std::uint64_t data_end_ = 0;     // end of the current entry's stored data
  bool done_ = false;              // after the end or an error: nothing more is read
};

}  // namespace pelorun
