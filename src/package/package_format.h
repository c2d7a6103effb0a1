#pragma once

// The package's framing, written down once for the reader and the writer.
// A package ends where its file ends (or where a signature's certificate
// table begins) with a nine-byte trailer: a little-endian 64-bit length and
// the layout flag.
//
//   embedded:  image | metadata length | metadata | payload | trailer(section length, 0)
//              the data section is the metadata length, the metadata and the payload
//   side file: image | metadata | trailer(metadata length, 1)
//              the payload is the whole data file beside the executable

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pelorun {

enum class PackageLayout : std::uint8_t {
  embedded = 0,   // metadata and payload inside the executable
  side_file = 1,  // metadata inside, payload in the ".data" file beside it
};

// Every length the framing records is a little-endian 64-bit number.
inline constexpr std::uint64_t package_length_size = 8;

// The last nine bytes of a launcher file.
struct PackageTrailer {
  static constexpr std::uint64_t size = package_length_size + 1;
  std::uint64_t length = 0;  // embedded: the data section's; side file: the metadata's
  std::uint8_t flag = 0;     // a PackageLayout when written; any byte when read
};

// The largest embedded payload a package may declare (exactly this many is allowed).
inline constexpr std::uint64_t max_embedded_payload = 10'000'000'000;
// The smallest embedded data section, and file, the reader accepts.
inline constexpr std::uint64_t min_embedded_section_length = 10;
inline constexpr std::uint64_t min_embedded_file_size = 20;

[[nodiscard]] std::array<std::byte, PackageTrailer::size> encode_trailer(const PackageTrailer& trailer);
[[nodiscard]] PackageTrailer decode_trailer(std::span<const std::byte, PackageTrailer::size> bytes);
[[nodiscard]] std::uint64_t decode_length(std::span<const std::byte, package_length_size> bytes);

// The layout a package's last byte names: 1 the side file; any other byte
// the embedded layout, whose reader refuses a flag other than 0.
[[nodiscard]] constexpr PackageLayout layout_named_by(std::uint8_t flag) {
  return flag == static_cast<std::uint8_t>(PackageLayout::side_file) ? PackageLayout::side_file
                                                                     : PackageLayout::embedded;
}

// Offsets in a package that ends at `end` (at least PackageTrailer::size).
[[nodiscard]] constexpr std::uint64_t trailer_offset(std::uint64_t end) { return end - PackageTrailer::size; }

// --- the embedded layout ---

// What goes before the payload: the metadata's length, then the metadata.
[[nodiscard]] std::vector<std::byte> encode_embedded_head(std::string_view metadata);
[[nodiscard]] PackageTrailer embedded_trailer(std::uint64_t metadata_length, std::uint64_t payload_length);

// The data section a trailer declares starts `section_length` bytes before
// the trailer (at most trailer_offset), with the metadata's length.
[[nodiscard]] constexpr std::uint64_t embedded_section_offset(std::uint64_t trailer_at, std::uint64_t section_length) {
  return trailer_at - section_length;
}
[[nodiscard]] constexpr std::uint64_t embedded_metadata_offset(std::uint64_t section_offset) {
  return section_offset + package_length_size;
}

// --- the side-file layout ---

// All that follows the image: the metadata, then the trailer.
[[nodiscard]] std::vector<std::byte> encode_side_file_tail(std::string_view metadata);

// The metadata ends where the trailer begins (`metadata_length` at most trailer_at).
[[nodiscard]] constexpr std::uint64_t side_file_metadata_offset(std::uint64_t trailer_at,
                                                                std::uint64_t metadata_length) {
  return trailer_at - metadata_length;
}

}  // namespace pelorun
