#include "pe/pe_image.h"

#include <algorithm>
#include <cstring>

#include "pe/little_endian.h"

namespace pelorun {

namespace {

// Field offsets, from the start of the structure each belongs to.
constexpr std::size_t dos_header_size = 64;
constexpr std::size_t dos_nt_headers_field = 0x3C;  // e_lfanew
constexpr std::size_t coff_header_size = 20;
constexpr std::size_t coff_machine = 0;
constexpr std::size_t coff_section_count = 2;
constexpr std::size_t coff_optional_header_size = 16;
constexpr std::size_t optional_magic = 0;
constexpr std::size_t optional_section_alignment = 32;
constexpr std::size_t optional_file_alignment = 36;
constexpr std::size_t optional_size_of_image = 56;
constexpr std::size_t optional_size_of_headers = 60;
constexpr std::size_t optional_checksum = 64;
constexpr std::size_t optional_directory_count = 108;
constexpr std::size_t optional_directories = 112;
constexpr std::size_t directory_entry_size = 8;
constexpr std::size_t max_directories = 16;
constexpr std::size_t section_header_size = 40;
// The Windows loader refuses images with more sections than this.
constexpr std::size_t max_sections = 96;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
// No real image has headers this long; a larger claim is refused before
// anything of that size is read.
constexpr std::uint64_t max_headers_length = 1 << 20;

Error not_an_image(std::string why) {
  return Error(ErrorKind::invalid_data, "Not a 64-bit PE image: " + std::move(why));
}

// The number of header bytes the image claims, judged from as much of the
// start of the file as `bytes` holds: at each step the length read so far
// says where the next header lies.
Result<std::uint64_t> headers_length(std::span<const std::byte> bytes) {
  if (bytes.size() < dos_header_size) {
    return fail(not_an_image("the file is shorter than a DOS header"));
  }
  if (bytes[0] != std::byte{'M'} || bytes[1] != std::byte{'Z'}) {
    return fail(not_an_image("no MZ signature"));
  }
  const std::uint64_t nt_offset = read_le32(bytes, dos_nt_headers_field);
  const std::uint64_t coff_end = nt_offset + 4 + coff_header_size;
  if (coff_end > bytes.size()) {
    return coff_end;
  }
  const std::uint64_t coff = nt_offset + 4;
  return coff_end + read_le16(bytes, coff + coff_optional_header_size) +
         std::uint64_t{read_le16(bytes, coff + coff_section_count)} * section_header_size;
}

}  // namespace

std::uint64_t PeImage::end_of_raw_data() const {
  std::uint64_t end = std::max<std::uint64_t>(
      size_of_headers, std::uint64_t{section_table_offset} + sections.size() * section_header_size);
  for (const PeSection& section : sections) {
    if (section.raw_size != 0) {
      end = std::max<std::uint64_t>(end, std::uint64_t{section.raw_offset} + section.raw_size);
    }
  }
  return end;
}

PeDataDirectory PeImage::security_directory() const {
  return data_directories.size() > pe_security_directory ? data_directories[pe_security_directory]
                                                         : PeDataDirectory{};
}

std::optional<CertificateTable> trailing_certificate_table(const PeImage& image,
                                                           std::uint64_t file_size) {
  const PeDataDirectory security = image.security_directory();
  const CertificateTable table{security.address, security.size};
  // Both fields are 32 bits wide, so their sum cannot wrap in 64.
  if (table.size == 0 || table.offset % 8 != 0 || table.offset < image.end_of_raw_data() ||
      table.offset + table.size != file_size) {
    return std::nullopt;
  }
  return table;
}

Result<PeImage> parse_pe_image(std::span<const std::byte> bytes) {
  PELORUN_TRY_ASSIGN(const std::uint64_t length, headers_length(bytes));
  if (length > bytes.size()) {
    return fail(not_an_image("the headers run past the end of the file"));
  }
  PeImage image;
  image.nt_headers_offset = read_le32(bytes, dos_nt_headers_field);
  const std::size_t nt = image.nt_headers_offset;
  if (std::memcmp(bytes.data() + nt, "PE\0\0", 4) != 0) {
    return fail(not_an_image("no PE signature"));
  }
  const std::size_t coff = nt + 4;
  image.machine = read_le16(bytes, coff + coff_machine);
  const std::size_t section_count = read_le16(bytes, coff + coff_section_count);
  image.optional_header_size = read_le16(bytes, coff + coff_optional_header_size);
  image.optional_header_offset = static_cast<std::uint32_t>(coff + coff_header_size);
  if (section_count > max_sections) {
    return fail(not_an_image("more than 96 sections"));
  }
  const std::size_t optional = image.optional_header_offset;
  if (image.optional_header_size < optional_directories ||
      read_le16(bytes, optional + optional_magic) != pe32_plus_magic) {
    return fail(not_an_image("no PE32+ optional header"));
  }
  image.section_alignment = read_le32(bytes, optional + optional_section_alignment);
  image.file_alignment = read_le32(bytes, optional + optional_file_alignment);
  image.size_of_image = read_le32(bytes, optional + optional_size_of_image);
  image.size_of_headers = read_le32(bytes, optional + optional_size_of_headers);
  image.checksum_offset = static_cast<std::uint32_t>(optional + optional_checksum);
  image.data_directories_offset = static_cast<std::uint32_t>(optional + optional_directories);

  const std::size_t directory_count = read_le32(bytes, optional + optional_directory_count);
  if (directory_count > max_directories ||
      optional_directories + directory_count * directory_entry_size > image.optional_header_size) {
    return fail(not_an_image("the data directories do not fit the optional header"));
  }
  for (std::size_t i = 0; i < directory_count; ++i) {
    const std::size_t entry = image.data_directories_offset + i * directory_entry_size;
    image.data_directories.push_back({read_le32(bytes, entry), read_le32(bytes, entry + 4)});
  }

  image.section_table_offset = static_cast<std::uint32_t>(optional + image.optional_header_size);
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t header = image.section_table_offset + i * section_header_size;
    PeSection section;
    const char* name = reinterpret_cast<const char*>(bytes.data() + header);
    section.name.assign(name, strnlen(name, 8));
    section.virtual_size = read_le32(bytes, header + 8);
    section.virtual_address = read_le32(bytes, header + 12);
    section.raw_size = read_le32(bytes, header + 16);
    section.raw_offset = read_le32(bytes, header + 20);
    section.characteristics = read_le32(bytes, header + 36);
    image.sections.push_back(std::move(section));
  }
  return image;
}

Result<PeImage> read_pe_image(File& file, std::uint64_t file_size) {
  // Two short reads find the headers' length; the third reads them all.
  std::vector<std::byte> bytes;
  std::uint64_t wanted = dos_header_size;
  for (;;) {
    if (wanted > file_size) {
      return fail(not_an_image(bytes.empty() ? "the file is shorter than a DOS header"
                                             : "the headers run past the end of the file"));
    }
    if (wanted > max_headers_length) {
      return fail(not_an_image("the headers are implausibly long"));
    }
    const std::size_t have = bytes.size();
    bytes.resize(static_cast<std::size_t>(wanted));
    PELORUN_TRY(file.seek(have));
    PELORUN_TRY(read_exact(file, std::span(bytes).subspan(have)));
    PELORUN_TRY_ASSIGN(const std::uint64_t length, headers_length(bytes));
    if (length <= bytes.size()) {
      return parse_pe_image(bytes);
    }
    wanted = length;
  }
}

}  // namespace pelorun
