/*
 * Builds small PE images as byte strings by writing header fields, low byte first, at computed
 * offsets in a zero-filled buffer. A certificate table can then be appended, which pads the file
 * and points the security directory entry at its new end. That later step takes no layout: it
 * finds the directories from the magic already in the bytes, so the image's headers must be
 * written before it runs.
 */
#include "support/pe_builder.h"

#include <cstring>

namespace pelorun::testing {

namespace {

constexpr std::size_t nt_offset = 0x80;
// The 4-byte signature and the 20-byte COFF header come first, so the optional header starts at
// 0x80 + 24 = 0x98.
constexpr std::size_t optional_offset = nt_offset + 4 + 20;
// The data directories follow the fields of either layout; the 32-bit one
// is 16 bytes shorter.
constexpr std::size_t pe32_plus_directories = 112;
constexpr std::size_t pe32_directories = 96;

void put16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  put16(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

std::size_t directories_offset(const std::string& bytes) {
  // The magic 0x10B is stored low byte first. Whatever else is found there is taken as the longer
  // PE32+ layout.
  const bool pe32 = bytes[optional_offset] == '\x0B' && bytes[optional_offset + 1] == '\x01';
  return optional_offset + (pe32 ? pe32_directories : pe32_plus_directories);
}

}  // namespace

std::string minimal_pe_image(const PeLayout& layout) {
  const std::size_t directories = layout.pe32 ? pe32_directories : pe32_plus_directories;
  // Sixteen entries of 8 bytes give 112 + 128 = 240 for PE32+ and 224 for PE32. With 240 the
  // section table starts at 0x188 and its one 40-byte header ends at 0x1B0, so the raw data's
  // offset and size together must reach at least that far: the writes below are not
  // bounds-checked.
  const std::size_t optional_size = directories + 16 * 8;
  const std::size_t section_table = optional_offset + optional_size;
  std::string bytes(layout.section_raw_offset + layout.section_raw_size, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put32(bytes, 0x3C, nt_offset);
  std::memcpy(bytes.data() + nt_offset, "PE\0\0", 4);
  put16(bytes, nt_offset + 4, layout.pe32 ? 0x14C : 0x8664);  // x86 or x64
  put16(bytes, nt_offset + 4 + 2, 1);   // one section
  put16(bytes, nt_offset + 4 + 16, static_cast<std::uint16_t>(optional_size));
  put16(bytes, nt_offset + 4 + 18, layout.pe32 ? 0x0102 : 0x0022);  // executable; 32-bit or large-address aware
  put16(bytes, optional_offset, layout.pe32 ? 0x10B : 0x20B);
  put32(bytes, optional_offset + 32, 0x1000);  // section alignment
  put32(bytes, optional_offset + 36, 0x200);   // file alignment
  put32(bytes, optional_offset + 56, 0x2000);  // size of image
  put32(bytes, optional_offset + 60, layout.section_raw_offset);  // size of headers
  put16(bytes, optional_offset + 68, layout.subsystem);
  // The directory count is the last field before the directories, at 108 in PE32+ and 92 in PE32.
  put32(bytes, optional_offset + directories - 4, 16);
  std::memcpy(bytes.data() + section_table, ".text", 5);
  put32(bytes, section_table + 8, layout.section_raw_size);
  put32(bytes, section_table + 12, 0x1000);
  put32(bytes, section_table + 16, layout.section_raw_size);
  put32(bytes, section_table + 20, layout.section_raw_offset);
  put32(bytes, section_table + 36, 0x60000020);  // code, execute, read
  return bytes;
}

void set_security_directory(std::string& file, std::uint32_t offset, std::uint32_t size) {
  // The security directory is entry 4. Unlike the other entries it holds a file offset, not a
  // virtual address.
  const std::size_t security_entry = directories_offset(file) + 4 * 8;
  put32(file, security_entry, offset);
  put32(file, security_entry + 4, size);
}

void append_certificate_table(std::string& file, std::uint32_t size, char fill) {
  // Rounds up to a multiple of 8: 1025 bytes become 1032, and 1024 stay as they are.
  file.resize((file.size() + 7) / 8 * 8, '\0');
  // This has to run between the padding and the append, while the file's size is exactly where the
  // table will start.
  set_security_directory(file, static_cast<std::uint32_t>(file.size()), size);
  file.append(size, fill);
}

}  // namespace pelorun::testing
