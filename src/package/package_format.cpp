/*
 * Turns the package's framing into bytes and back: the encoders build what goes around the
 * payload, and the decoders recover the lengths and the flag from fixed-size spans. Both
 * directions use the same offsets, so a change to one needs the matching change to the other.
 * Lengths and flags are passed on as found; judging them is left to the caller.
 */
#include "package/package_format.h"

#include "base/little_endian.h"

namespace pelorun {

namespace {

void append_text(std::vector<std::byte>& out, std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::array<std::byte, PackageTrailer::size> encode_trailer(const PackageTrailer& trailer) {
  std::array<std::byte, PackageTrailer::size> bytes{};
  write_le64(bytes, 0, trailer.length);
  bytes[package_length_size] = static_cast<std::byte>(trailer.flag);
  return bytes;
}

PackageTrailer decode_trailer(std::span<const std::byte, PackageTrailer::size> bytes) {
  return PackageTrailer{.length = read_le64(bytes, 0), .flag = std::to_integer<std::uint8_t>(bytes[package_length_size])};
}

std::uint64_t decode_length(std::span<const std::byte, package_length_size> bytes) { return read_le64(bytes, 0); }

std::vector<std::byte> encode_embedded_head(std::string_view metadata) {
  std::vector<std::byte> head;
  head.reserve(package_length_size + metadata.size());
  append_le64(head, metadata.size());
  append_text(head, metadata);
  return head;
}

PackageTrailer embedded_trailer(std::uint64_t metadata_length, std::uint64_t payload_length) {
  // The trailer's own nine bytes are not counted: 100 bytes of metadata and a payload of 1000 give
  // 8 + 100 + 1000 = 1108, the distance back from the trailer to the section's start.
  return PackageTrailer{.length = package_length_size + metadata_length + payload_length,
                        .flag = static_cast<std::uint8_t>(PackageLayout::embedded)};
}

std::vector<std::byte> encode_side_file_tail(std::string_view metadata) {
  std::vector<std::byte> tail;
  tail.reserve(metadata.size() + PackageTrailer::size);
  append_text(tail, metadata);
  const auto trailer =
      encode_trailer({.length = metadata.size(), .flag = static_cast<std::uint8_t>(PackageLayout::side_file)});
  tail.insert(tail.end(), trailer.begin(), trailer.end());
  return tail;
}

}  // namespace pelorun
