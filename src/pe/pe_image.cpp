/*
 * Parses the headers of a Windows executable into a PeImage and answers questions about its
 * layout. headers_length works out how many bytes the headers claim; read_pe_image calls it
 * repeatedly while reading just enough of the file, and parse_pe_image calls it once so that its
 * later reads stay in bounds. find_certificate_table needs both a parsed image and the file's
 * size. The two functions at the end take a path: one only looks at the signatures, the other
 * parses the headers in full.
 */
#include "pe/pe_image.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/little_endian.h"

namespace pelorun {

namespace {

// Field offsets, from the start of the structure each belongs to.
constexpr std::size_t dos_header_size = 64;
constexpr std::size_t dos_nt_headers_field = 0x3C;  // e_lfanew
constexpr std::size_t pe_signature_size = 4;
constexpr std::size_t coff_header_size = 20;
constexpr std::size_t coff_machine = 0;
constexpr std::size_t coff_optional_header_size = 16;
constexpr std::size_t optional_magic = 0;
constexpr std::size_t optional_section_alignment = 32;
constexpr std::size_t optional_file_alignment = 36;
constexpr std::size_t optional_size_of_headers = 60;
// NumberOfRvaAndSizes, followed by the directories: the two layouts differ
// here, PE32+ having a 64-bit image base and stack and heap sizes.
constexpr std::size_t pe32_directory_count = 92;
constexpr std::size_t pe32_plus_directory_count = 108;
constexpr std::size_t max_directories = 16;
constexpr std::uint64_t certificate_header_size = 8;  // WIN_CERTIFICATE: length, revision, type
// The Windows loader refuses images with more sections than this.
constexpr std::size_t max_sections = 96;
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
// No real image has headers this long; a larger claim is refused before
// anything of that size is read.
constexpr std::uint64_t max_headers_length = 1 << 20;

bool starts_with_mz(std::span<const std::byte> bytes) {
  return bytes.size() >= 2 && bytes[0] == std::byte{'M'} && bytes[1] == std::byte{'Z'};
}

// memcmp is used because the signature contains null bytes, at which a string comparison would
// stop.
bool is_pe_signature(std::span<const std::byte> bytes) {
  return bytes.size() >= pe_signature_size && std::memcmp(bytes.data(), "PE\0\0", pe_signature_size) == 0;
}

// The number of header bytes the image claims, judged from as much of the
// start of the file as `bytes` holds: at each step the length read so far
// says where the next header lies.
Result<std::uint64_t> headers_length(std::span<const std::byte> bytes) {
  if (!starts_with_mz(bytes)) {
    return fail(not_a_windows_executable("no MZ header"));
  }
  if (bytes.size() < dos_header_size) {
    return fail(not_a_windows_executable("the DOS header is cut short"));
  }
  // The field is 32 bits wide and may hold anything, so the sums are made in 64 bits. With 128
  // there, the COFF header starts at 132 and ends at 152.
  const std::uint64_t coff = std::uint64_t{read_le32(bytes, dos_nt_headers_field)} + pe_signature_size;
  const std::uint64_t coff_end = coff + coff_header_size;
  // The COFF fields are not at hand yet. The value returned is larger than what was given, which
  // tells read_pe_image to read more and parse_pe_image to refuse.
  if (coff_end > bytes.size()) {
    return coff_end;
  }
  // With an optional header of 240 bytes and six 40-byte section headers, the example's total is
  // 152 + 240 + 240 = 632.
  return coff_end + read_le16(bytes, coff + coff_optional_header_size) +
         std::uint64_t{read_le16(bytes, coff + pe_coff_section_count)} * pe_section_header_size;
}

}  // namespace

Error not_a_windows_executable(std::string why) {
  return Error(ErrorKind::invalid_data, "not a Windows executable: " + std::move(why));
}

std::uint64_t PeImage::end_of_raw_data() const {
  // The section table's end is included so that the result covers the headers even when
  // size_of_headers claims less.
  std::uint64_t end = std::max<std::uint64_t>(
      size_of_headers, std::uint64_t{section_table_offset} + sections.size() * pe_section_header_size);
  for (const PeSection& section : sections) {
    // A section without raw data takes no room in the file, so its offset must not move the end.
    if (section.raw_size != 0) {
      end = std::max<std::uint64_t>(end, std::uint64_t{section.raw_offset} + section.raw_size);
    }
  }
  return end;
}

PeDataDirectory PeImage::directory(std::size_t index) const {
  // An index past the recorded directories gives an empty one, so callers can test the size
  // without checking the count first.
  return index < data_directories.size() ? data_directories[index] : PeDataDirectory{};
}

const PeSection* PeImage::section_at(std::uint32_t rva) const {
  for (const PeSection& section : sections) {
    // Subtracting after the first test avoids both an underflow and the overflow that
    // virtual_address + mapped_size could cause. The pointer returned points into sections and
    // lasts only as long as that vector is unchanged.
    if (rva >= section.virtual_address && rva - section.virtual_address < section.mapped_size()) {
      return &section;
    }
  }
  return nullptr;
}

Result<std::optional<CertificateTable>> find_certificate_table(const PeImage& image, std::uint64_t file_size) {
  const PeDataDirectory security = image.security_directory();
  // An image without a signature is a normal result, not an error: the optional is empty.
  if (security.size == 0) {
    return std::nullopt;
  }
  // Unlike the other directories, this one's address is a file offset and not an RVA, so it can be
  // compared with raw offsets directly.
  const CertificateTable table{security.address, security.size};
  const auto malformed = [](std::string_view why) {
    return fail(ErrorKind::invalid_data, "Malformed certificate table: it " + std::string(why));
  };
  if (table.size < certificate_header_size) {
    return malformed("is shorter than a certificate header");
  }
  if (table.offset % 8 != 0) {
    return malformed("does not start on an 8-byte boundary");
  }
  if (table.offset < image.end_of_raw_data()) {
    return malformed("starts inside the image's sections");
  }
  // Both fields are 32 bits wide, so their sum cannot wrap in 64.
  if (table.offset + table.size != file_size) {
    return malformed("does not end at the end of the file");
  }
  return table;
}

Result<PeImage> parse_pe_image(std::span<const std::byte> bytes) {
  // From here on, the bytes cover the COFF header, the optional header at its declared size and
  // the whole section table, so the reads of those need no further bounds checks.
  PELORUN_TRY_ASSIGN(const std::uint64_t length, headers_length(bytes));
  if (length > bytes.size()) {
    return fail(not_a_windows_executable("the headers run past the end of the file"));
  }
  PeImage image;
  image.nt_headers_offset = read_le32(bytes, dos_nt_headers_field);
  if (!is_pe_signature(bytes.subspan(image.nt_headers_offset))) {
    return fail(not_a_windows_executable("no PE signature"));
  }
  image.coff_header_offset = static_cast<std::uint32_t>(image.nt_headers_offset + pe_signature_size);
  const std::size_t coff = image.coff_header_offset;
  image.machine = read_le16(bytes, coff + coff_machine);
  const std::size_t section_count = read_le16(bytes, coff + pe_coff_section_count);
  image.optional_header_size = read_le16(bytes, coff + coff_optional_header_size);
  image.optional_header_offset = static_cast<std::uint32_t>(coff + coff_header_size);
  if (section_count > max_sections) {
    return fail(not_a_windows_executable("more than 96 sections"));
  }
  const std::size_t optional = image.optional_header_offset;
  if (image.optional_header_size < 2) {
    return fail(not_a_windows_executable("no optional header"));
  }
  const std::uint16_t magic = read_le16(bytes, optional + optional_magic);
  if (magic != pe32_magic && magic != pe32_plus_magic) {
    return fail(not_a_windows_executable("unknown optional header magic " + std::to_string(magic)));
  }
  image.is_pe32_plus = magic == pe32_plus_magic;
  const std::size_t directory_count_field = image.is_pe32_plus ? pe32_plus_directory_count : pe32_directory_count;
  // The directories follow their 32-bit count, at 92 + 4 = 96 for PE32 and 108 + 4 = 112 for
  // PE32+. The size check below also covers every fixed field read before that point.
  const std::size_t directories = directory_count_field + 4;
  if (image.optional_header_size < directories) {
    return fail(not_a_windows_executable("the optional header is cut short"));
  }
  image.section_alignment = read_le32(bytes, optional + optional_section_alignment);
  image.file_alignment = read_le32(bytes, optional + optional_file_alignment);
  image.size_of_image = read_le32(bytes, optional + pe_optional_size_of_image);
  image.size_of_headers = read_le32(bytes, optional + optional_size_of_headers);
  image.checksum_offset = static_cast<std::uint32_t>(optional + pe_optional_checksum);
  image.subsystem = read_le16(bytes, optional + pe_optional_subsystem);
  image.data_directories_offset = static_cast<std::uint32_t>(optional + directories);

  const std::size_t directory_count = read_le32(bytes, optional + directory_count_field);
  // The count is limited first, which keeps the multiplication small. For PE32+ with 16
  // directories of eight bytes, 112 + 128 = 240 bytes are needed.
  if (directory_count > max_directories ||
      directories + directory_count * pe_directory_entry_size > image.optional_header_size) {
    return fail(not_a_windows_executable("the data directories do not fit the optional header"));
  }
  for (std::size_t i = 0; i < directory_count; ++i) {
    const std::size_t entry = image.directory_entry_offset(i);
    image.data_directories.push_back({read_le32(bytes, entry), read_le32(bytes, entry + 4)});
  }

  // The table starts where the optional header's declared size ends, which may lie beyond the last
  // directory.
  image.section_table_offset = static_cast<std::uint32_t>(optional + image.optional_header_size);
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t header = image.section_table_offset + i * pe_section_header_size;
    PeSection section;
    const char* name = reinterpret_cast<const char*>(bytes.data() + header + pe_section_name);
    // A name that fills all eight bytes has no terminator, so the length must be capped.
    section.name.assign(name, strnlen(name, 8));
    section.header_offset = static_cast<std::uint32_t>(header);
    section.virtual_size = read_le32(bytes, header + pe_section_virtual_size);
    section.virtual_address = read_le32(bytes, header + pe_section_virtual_address);
    section.raw_size = read_le32(bytes, header + pe_section_raw_size);
    section.raw_offset = read_le32(bytes, header + pe_section_raw_offset);
    section.characteristics = read_le32(bytes, header + pe_section_characteristics);
    image.sections.push_back(std::move(section));
  }
  return image;
}

Result<PeImage> read_pe_image(File& file, std::uint64_t file_size) {
  // Two short reads find the headers' length; the third reads them all.
  std::vector<std::byte> bytes;
  std::uint64_t wanted = std::min<std::uint64_t>(dos_header_size, file_size);
  // With the example above, the buffer grows from 64 to 152 to 632 bytes. The loop ends because
  // the first 64 bytes fix where the COFF header ends, and once that header is read the total no
  // longer changes. A file under 64 bytes is refused by headers_length in the first round.
  for (;;) {
    if (wanted > file_size) {
      return fail(not_a_windows_executable("the headers run past the end of the file"));
    }
    // Tested before the resize, since the claimed offset alone could ask for up to about 4 GB.
    if (wanted > max_headers_length) {
      return fail(not_a_windows_executable("the headers are implausibly long"));
    }
    const std::size_t have = bytes.size();
    bytes.resize(static_cast<std::size_t>(wanted));
    // Earlier bytes stay in the buffer; only the part after them is read.
    PELORUN_TRY(file.seek(have));
    PELORUN_TRY(read_exact(file, std::span(bytes).subspan(have)));
    PELORUN_TRY_ASSIGN(const std::uint64_t length, headers_length(bytes));
    if (length <= bytes.size()) {
      return parse_pe_image(bytes);
    }
    wanted = length;
  }
}

Result<bool> has_pe_signatures(std::string_view path) {
  PELORUN_TRY_ASSIGN(File file, File::open_for_reading(path));
  PELORUN_TRY_ASSIGN(const std::uint64_t size, file.size());
  std::array<std::byte, dos_header_size> dos_header{};
  // A file that is too short or has the wrong signature gives false; an error is kept for a file
  // that cannot be opened or read.
  if (size < dos_header.size()) {
    return false;
  }
  PELORUN_TRY(read_exact(file, dos_header));
  if (!starts_with_mz(dos_header)) {
    return false;
  }
  const std::uint64_t nt_headers = read_le32(dos_header, dos_nt_headers_field);
  // Checked before the seek so that an offset past the end counts as "no" rather than as a failed
  // read.
  if (nt_headers + pe_signature_size > size) {
    return false;
  }
  PELORUN_TRY(file.seek(nt_headers));
  std::array<std::byte, pe_signature_size> signature{};
  PELORUN_TRY(read_exact(file, signature));
  return is_pe_signature(signature);
}

Result<std::uint16_t> read_pe_subsystem(std::string_view path) {
  PELORUN_TRY_ASSIGN(File file, File::open_for_reading(path));
  PELORUN_TRY_ASSIGN(const std::uint64_t size, file.size());
  // This needs headers that parse completely, so a file that passes has_pe_signatures can still
  // fail here.
  PELORUN_TRY_ASSIGN(const PeImage image, read_pe_image(file, size));
  return image.subsystem;
}

}  // namespace pelorun
