/*
 * Adds up a tar header block as unsigned bytes, so bytes above 127 raise the sum.
 */
#include "tar/tar_format.h"

namespace pelorun {

std::uint64_t tar_header_checksum(std::span<const std::byte, tar_block_size> block) noexcept {
  // Starts at 8 * 32 = 256, in place of bytes 148 to 155.
  std::uint64_t sum = tar_field::checksum.length * ' ';
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i < tar_field::checksum.offset || i >= tar_field::checksum.offset + tar_field::checksum.length) {
      sum += static_cast<std::uint8_t>(block[i]);
    }
  }
  return sum;
}

}  // namespace pelorun
