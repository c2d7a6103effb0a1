/*
 * Reads, writes and appends little-endian integers byte by byte, so neither the machine's byte
 * order nor the alignment of an offset matters. The wider forms are built from two of the next
 * narrower one, low half first, down to the 16-bit functions, which touch the bytes. Writing
 * replaces bytes already there, while appending makes the vector longer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelorun {

// Little-endian fields of the file formats read here (PE images, icons,
// resources, zstd headers, the package trailer). Reads assume the caller checked the bounds.
[[nodiscard]] inline std::uint16_t read_le16(std::span<const std::byte> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                    (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
}

[[nodiscard]] inline std::uint32_t read_le32(std::span<const std::byte> bytes, std::size_t offset) {
  // The bytes 78 56 34 12 give the halves 0x5678 and 0x1234, joined as 0x12345678.
  return static_cast<std::uint32_t>(read_le16(bytes, offset)) |
         (static_cast<std::uint32_t>(read_le16(bytes, offset + 2)) << 16);
}

[[nodiscard]] inline std::uint64_t read_le64(std::span<const std::byte> bytes, std::size_t offset) {
  return static_cast<std::uint64_t>(read_le32(bytes, offset)) |
         (static_cast<std::uint64_t>(read_le32(bytes, offset + 4)) << 32);
}

// The caller makes sure that offset + 1 lies inside `bytes`; the wider writes need room up to
// offset + 3 and offset + 7.
inline void write_le16(std::span<std::byte> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::byte>(value & 0xFF);
  bytes[offset + 1] = static_cast<std::byte>(value >> 8);
}

inline void write_le32(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) {
  write_le16(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
  write_le16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

inline void write_le64(std::span<std::byte> bytes, std::size_t offset, std::uint64_t value) {
  write_le32(bytes, offset, static_cast<std::uint32_t>(value & 0xFFFF'FFFF));
  write_le32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

inline void append_le16(std::vector<std::byte>& out, std::uint16_t value) {
  out.push_back(static_cast<std::byte>(value & 0xFF));
  out.push_back(static_cast<std::byte>(value >> 8));
}

inline void append_le32(std::vector<std::byte>& out, std::uint32_t value) {
  append_le16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  append_le16(out, static_cast<std::uint16_t>(value >> 16));
}

inline void append_le64(std::vector<std::byte>& out, std::uint64_t value) {
  append_le32(out, static_cast<std::uint32_t>(value & 0xFFFF'FFFF));
  append_le32(out, static_cast<std::uint32_t>(value >> 32));
}

// Zero bytes up to the next multiple of `alignment` (a power of two).
inline void pad_to(std::vector<std::byte>& out, std::size_t alignment) {
  // Rounds up by adding alignment - 1 and clearing the low bits: with alignment 8, size 13 becomes
  // 20 and then 16, while size 16 becomes 23 and then 16 again, so nothing is added.
  out.resize((out.size() + alignment - 1) & ~(alignment - 1), std::byte{0});
}

}  // namespace pelorun
