#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorun {

// What the packer writes for one archive entry. Owner and group are always 0
// without names, so they are not fields here.
struct TarHeader {
  std::string path;       // UTF-8 with '/'; directories end in '/'
  char type = '0';        // a tar_type flag: regular, directory, hard or symbolic link
  std::uint32_t mode = 0;
  std::uint64_t size = 0;  // bytes of data that follow (0 for all but regular files)
  std::int64_t mtime = 0;  // seconds since 1970; clamped to what the field holds
  std::string link_name;  // hard and symbolic links
};

// The blocks that introduce one entry: a pax extended header when the path or
// link name is long or not plain printable ASCII, or the size does not fit the
// ustar field; then the ustar header itself. Whole 512-byte blocks.
[[nodiscard]] std::vector<std::byte> encode_tar_header(const TarHeader& header);

// Zero bytes that pad `size` bytes of data up to a whole block.
[[nodiscard]] std::size_t tar_padding(std::uint64_t size);

// The archive ends with two zero blocks.
inline constexpr std::size_t tar_end_size = 1024;

}  // namespace pelorun
