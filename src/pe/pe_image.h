#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

// Indices into the optional header's data directory table.
inline constexpr std::size_t pe_resource_directory = 2;
inline constexpr std::size_t pe_security_directory = 4;

struct PeDataDirectory {
  // A relative virtual address, except for the security directory, whose
  // "address" is a file offset (the certificate table is not mapped).
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct PeSection {
  std::string name;  // up to 8 bytes, trailing NULs dropped
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

// The headers of a PE32+ image: what a tool needs to find its parts and the
// file offsets of the fields it may rewrite.
struct PeImage {
  std::uint32_t nt_headers_offset = 0;       // "PE\0\0"; e_lfanew of the DOS header
  std::uint32_t optional_header_offset = 0;
  std::uint16_t optional_header_size = 0;
  std::uint32_t section_table_offset = 0;
  std::uint32_t data_directories_offset = 0;  // first PeDataDirectory entry
  std::uint32_t checksum_offset = 0;
  std::uint16_t machine = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::vector<PeDataDirectory> data_directories;  // NumberOfRvaAndSizes entries, at most 16
  std::vector<PeSection> sections;

  // The end of the last section's raw data in the file; never before the
  // end of the headers.
  [[nodiscard]] std::uint64_t end_of_raw_data() const;
  // The security directory's entry, when the table has one.
  [[nodiscard]] PeDataDirectory security_directory() const;
};

// The certificate table a signing tool appends, when it is where one must be:
// starting on an 8-byte boundary at or after the end of the last section's
// raw data and ending exactly at the end of the file.
struct CertificateTable {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
[[nodiscard]] std::optional<CertificateTable> trailing_certificate_table(const PeImage& image,
                                                                         std::uint64_t file_size);

// Parses the headers at the start of `bytes` (a prefix of the file that holds
// at least all headers). Fails with invalid_data when they are not a PE32+
// image's or run past `bytes`.
[[nodiscard]] Result<PeImage> parse_pe_image(std::span<const std::byte> bytes);

// Reads just the headers of `file` (of `file_size` bytes) and parses them;
// the file's position is left anywhere.
[[nodiscard]] Result<PeImage> read_pe_image(File& file, std::uint64_t file_size);

}  // namespace pelorun
