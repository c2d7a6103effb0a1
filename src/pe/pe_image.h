#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

// Indices into the optional header's data directory table.
inline constexpr std::size_t pe_resource_directory = 2;
inline constexpr std::size_t pe_security_directory = 4;

inline constexpr std::size_t pe_directory_entry_size = 8;
inline constexpr std::size_t pe_section_header_size = 40;

// Fields that tools rewrite, as offsets from the start of the header each
// belongs to; the same in PE32 and PE32+.
inline constexpr std::size_t pe_coff_section_count = 2;
inline constexpr std::size_t pe_coff_symbol_table = 8;
inline constexpr std::size_t pe_optional_initialized_data_size = 8;
inline constexpr std::size_t pe_optional_size_of_image = 56;
inline constexpr std::size_t pe_optional_checksum = 64;
inline constexpr std::size_t pe_optional_subsystem = 68;
inline constexpr std::size_t pe_section_name = 0;
inline constexpr std::size_t pe_section_virtual_size = 8;
inline constexpr std::size_t pe_section_virtual_address = 12;
inline constexpr std::size_t pe_section_raw_size = 16;
inline constexpr std::size_t pe_section_raw_offset = 20;
inline constexpr std::size_t pe_section_characteristics = 36;

// The optional header's Subsystem values the packer tells apart: a windowed
// program, which a shell does not wait for, and a console program.
inline constexpr std::uint16_t pe_subsystem_windows_gui = 2;
inline constexpr std::uint16_t pe_subsystem_windows_console = 3;

struct PeDataDirectory {
  // A relative virtual address, except for the security directory, whose
  // "address" is a file offset (the certificate table is not mapped).
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct PeSection {
  std::string name;  // up to 8 bytes, trailing NULs dropped
  std::uint32_t header_offset = 0;  // of its entry in the section table
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;

  // What the loader maps: the raw size when the virtual size is 0.
  [[nodiscard]] std::uint64_t mapped_size() const { return virtual_size != 0 ? virtual_size : raw_size; }
};

// The headers of a PE32 or PE32+ image: what a tool needs to find its parts
// and the file offsets of the fields it may rewrite.
struct PeImage {
  std::uint32_t nt_headers_offset = 0;       // "PE\0\0"; e_lfanew of the DOS header
  std::uint32_t coff_header_offset = 0;
  std::uint32_t optional_header_offset = 0;
  std::uint16_t optional_header_size = 0;
  bool is_pe32_plus = false;                  // else PE32
  std::uint32_t section_table_offset = 0;
  std::uint32_t data_directories_offset = 0;  // first PeDataDirectory entry
  std::uint32_t checksum_offset = 0;
  std::uint16_t machine = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::uint16_t subsystem = 0;
  std::vector<PeDataDirectory> data_directories;  // NumberOfRvaAndSizes entries, at most 16
  std::vector<PeSection> sections;

  // The end of the last section's raw data in the file, where an overlay
  // begins; never before the end of the headers.
  [[nodiscard]] std::uint64_t end_of_raw_data() const;
  // The directory's entry; empty when the table is shorter.
  [[nodiscard]] PeDataDirectory directory(std::size_t index) const;
  [[nodiscard]] PeDataDirectory security_directory() const { return directory(pe_security_directory); }
  // The file offset of the directory's entry (which may lie past the table).
  [[nodiscard]] std::uint64_t directory_entry_offset(std::size_t index) const {
    return data_directories_offset + index * pe_directory_entry_size;
  }
  // The section whose mapped range holds `rva`, or none.
  [[nodiscard]] const PeSection* section_at(std::uint32_t rva) const;
};

// The certificate table a signing tool appends: it starts on an 8-byte
// boundary at or after the end of the last section's raw data, holds at least
// one certificate header (8 bytes), and ends exactly at the end of the file.
struct CertificateTable {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The table the image's security directory names: none when the directory is
// empty, the table when it lies as above. Any other directory is an error
// (invalid_data): such a file is neither signed nor plainly unsigned, and
// whatever lies past the signed bytes is covered by no signature, so none of
// it may be read as if the file were unsigned.
[[nodiscard]] Result<std::optional<CertificateTable>> find_certificate_table(const PeImage& image,
                                                                             std::uint64_t file_size);

// The error of a file that is not a PE image this code can read, for `why`.
[[nodiscard]] Error not_a_windows_executable(std::string why);

// Parses the headers at the start of `bytes` (a prefix of the file that holds
// at least all headers). Fails with invalid_data ("not a Windows executable:
// ...") when they are not a PE32 or PE32+ image's or run past `bytes`.
[[nodiscard]] Result<PeImage> parse_pe_image(std::span<const std::byte> bytes);

// Reads just the headers of `file` (of `file_size` bytes) and parses them;
// the file's position is left anywhere.
[[nodiscard]] Result<PeImage> read_pe_image(File& file, std::uint64_t file_size);

// Whether the file at `path` carries the two signatures of a PE image: "MZ"
// at its start and "PE\0\0" at the offset the DOS header keeps at 0x3C. This
// is what the loader looks at first; nothing else of the headers is read.
[[nodiscard]] Result<bool> has_pe_signatures(std::string_view path);

// The Subsystem field of the image at `path` (pe_subsystem_windows_gui,
// pe_subsystem_windows_console, ...); fails as read_pe_image() does.
[[nodiscard]] Result<std::uint16_t> read_pe_subsystem(std::string_view path);

}  // namespace pelorun
