#pragma once

// Test-only: minimal PE32+ (or PE32) images built in memory, with a certificate table
// appended the way signing tools append one.

#include <cstdint>
#include <string>

namespace pelorun::testing {

struct PeLayout {
  std::uint32_t section_raw_offset = 0x200;
  std::uint32_t section_raw_size = 0x200;
  bool pe32 = false;  // a 32-bit image's optional header instead
  std::uint16_t subsystem = 0;  // the optional header's Subsystem (2 windowed, 3 console)
};

// DOS header, "PE\0\0", COFF header, PE32+ (or PE32) optional header with 16 data
// directories and one ".text" section of zero bytes; the file ends where the
// section's raw data ends.
[[nodiscard]] std::string minimal_pe_image(const PeLayout& layout = {});

// Writes the security directory entry of the image at the start of `file`.
void set_security_directory(std::string& file, std::uint32_t offset, std::uint32_t size);

// Appends a certificate table of `size` bytes (filled with `fill`) to `file`,
// after zero padding to an 8-byte boundary, and points the security
// directory at it.
void append_certificate_table(std::string& file, std::uint32_t size, char fill = '\x5A');

}  // namespace pelorun::testing
