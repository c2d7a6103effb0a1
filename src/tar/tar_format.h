#pragma once

// The tar header block, written down once for the reader and the writer:
// the field layout as views of a 512-byte block, the type flags, the magic
// texts and the header checksum.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorun {

inline constexpr std::size_t tar_block_size = 512;

// Type flags of the tar formats the reader knows.
namespace tar_type {
inline constexpr char regular = '0';
inline constexpr char regular_old = '\0';
inline constexpr char hard_link = '1';
inline constexpr char symbolic_link = '2';
inline constexpr char character_device = '3';
inline constexpr char block_device = '4';
inline constexpr char directory = '5';
inline constexpr char fifo = '6';
inline constexpr char contiguous = '7';
inline constexpr char pax_global = 'g';
inline constexpr char pax_local = 'x';
inline constexpr char gnu_long_name = 'L';
inline constexpr char gnu_long_link = 'K';
inline constexpr char gnu_sparse = 'S';
}  // namespace tar_type

struct TarField {
  std::size_t offset;
  std::size_t length;
};

namespace tar_field {
// The old (v7) header; every format starts with it.
inline constexpr TarField name{0, 100};
inline constexpr TarField mode{100, 8};
inline constexpr TarField uid{108, 8};
inline constexpr TarField gid{116, 8};
inline constexpr TarField size{124, 12};
inline constexpr TarField mtime{136, 12};
inline constexpr TarField checksum{148, 8};
inline constexpr TarField type_flag{156, 1};
inline constexpr TarField link_name{157, 100};
// ustar and GNU.
inline constexpr TarField magic{257, 6};
inline constexpr TarField version{263, 2};
inline constexpr TarField user_name{265, 32};
inline constexpr TarField group_name{297, 32};
inline constexpr TarField dev_major{329, 8};
inline constexpr TarField dev_minor{337, 8};
// ustar only.
inline constexpr TarField prefix{345, 155};
// GNU only, over the ustar prefix: times the reader does not use, and the
// sparse map in the header, four descriptors.
inline constexpr TarField atime{345, 12};
inline constexpr TarField ctime{357, 12};
inline constexpr TarField sparse{386, 4 * 24};
inline constexpr TarField is_extended{482, 1};
inline constexpr TarField real_size{483, 12};
// A GNU sparse extension block: 21 more descriptors.
inline constexpr TarField extension_sparse{0, 21 * 24};
inline constexpr TarField extension_is_extended{504, 1};
// One sparse descriptor: two 12-byte numbers.
inline constexpr std::size_t sparse_descriptor_size = 24;
inline constexpr TarField sparse_offset{0, 12};
inline constexpr TarField sparse_length{12, 12};
}  // namespace tar_field

// The magic and version fields of POSIX ustar and of GNU headers.
inline constexpr std::string_view ustar_magic{"ustar\0", 6};
inline constexpr std::string_view ustar_version{"00", 2};
inline constexpr std::string_view gnu_magic{"ustar ", 6};
inline constexpr std::string_view gnu_version{" \0", 2};

// The bytes of `field` in `block`, as text.
[[nodiscard]] inline std::string_view field_view(std::span<const std::byte> block, TarField field) {
  return {reinterpret_cast<const char*>(block.data()) + field.offset, field.length};
}

// The sum of the header's bytes with the checksum field counted as spaces,
// as both the stored checksum and a reader's check compute it.
[[nodiscard]] std::uint64_t tar_header_checksum(std::span<const std::byte, tar_block_size> block) noexcept;

}  // namespace pelorun
