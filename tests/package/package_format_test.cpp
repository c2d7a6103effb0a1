/*
 * Checks the byte layout of a package's framing: the nine-byte trailer, the length in front of
 * embedded metadata, and the offsets worked out from both. The trailer table compares encoder and
 * decoder with literal bytes, so a mistake shared by the two cannot cancel out. The framing tests
 * then build a small file in memory and go back from its end: the file size gives the trailer's
 * offset, and the trailer's length gives the start of what lies before it.
 */
#include "package/package_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelorun {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (const unsigned value : values) {
    out.push_back(static_cast<std::byte>(value));
  }
  return out;
}

// Leaves out the terminating NUL, so bytes_of("PAYLOAD") is 7 bytes long and sizes add up
// directly. The result owns its bytes and may outlive the text.
std::vector<std::byte> bytes_of(std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

// Extends its own copy of `a`, so the image passed in keeps its size for the offset checks made
// after the file is built.
std::vector<std::byte> concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TrailerCase {
  std::string name;
  PackageTrailer trailer;
  std::vector<std::byte> bytes;
};

class TrailerEncoding : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerEncoding, EncodesAndDecodesTheSameBytes) {
  const TrailerCase& c = GetParam();
  const auto encoded = encode_trailer(c.trailer);
  EXPECT_EQ(std::vector<std::byte>(encoded.begin(), encoded.end()), c.bytes);
  // The fixed-size span requires exactly PackageTrailer::size elements, so the expected bytes of
  // each table row must be 9 long.
  const PackageTrailer decoded = decode_trailer(std::span<const std::byte, PackageTrailer::size>(c.bytes));
  EXPECT_EQ(decoded.length, c.trailer.length);
  EXPECT_EQ(decoded.flag, c.trailer.flag);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrailerEncoding,
    ::testing::Values(
        TrailerCase{"zero_embedded", {0, 0}, bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0})},
        // Little-endian: the lowest byte first; the flag last.
        TrailerCase{"byte_order", {0x0807060504030201, 1}, bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 1})},
        TrailerCase{"largest_length_any_flag", {~std::uint64_t{0}, 0xFF},
                    bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
    [](const auto& info) { return info.param.name; });

TEST(PackageFormat, LastByteNamesTheLayout) {
  EXPECT_EQ(layout_named_by(0), PackageLayout::embedded);
  EXPECT_EQ(layout_named_by(1), PackageLayout::side_file);
  // Anything else goes to the embedded reader, which refuses the flag.
  EXPECT_EQ(layout_named_by(2), PackageLayout::embedded);
  EXPECT_EQ(layout_named_by(0xFF), PackageLayout::embedded);
}

// An embedded package after the image: [length][metadata][payload][trailer],
// the trailer's length covering the three parts before it.
TEST(PackageFormat, EmbeddedFramingAndItsOffsetsAgree) {
  const std::string metadata = R"({"exec":"a"})";
  const std::vector<std::byte> payload = bytes_of("PAYLOAD");
  const std::vector<std::byte> image = bytes_of("MZ image");
  const std::vector<std::byte> head = encode_embedded_head(metadata);
  EXPECT_EQ(head, concat(bytes_of({12, 0, 0, 0, 0, 0, 0, 0}), bytes_of(metadata)));

  const PackageTrailer trailer = embedded_trailer(metadata.size(), payload.size());
  EXPECT_EQ(trailer.length, 8 + metadata.size() + payload.size());
  EXPECT_EQ(trailer.flag, 0);
  const auto trailer_bytes = encode_trailer(trailer);
  const std::vector<std::byte> file =
      concat(concat(concat(image, head), payload), {trailer_bytes.begin(), trailer_bytes.end()});

  const std::uint64_t trailer_at = trailer_offset(file.size());
  EXPECT_EQ(trailer_at, file.size() - 9);
  // With image 8, head 8 + 12, payload 7 and trailer 9, the file has 44 bytes. The trailer is at
  // 35 and its length is 27, so the section starts at 35 - 27 = 8.
  const std::uint64_t section = embedded_section_offset(trailer_at, trailer.length);
  EXPECT_EQ(section, image.size());
  EXPECT_EQ(decode_length(std::span(file).subspan(section).first<package_length_size>()), metadata.size());
  EXPECT_EQ(embedded_metadata_offset(section), image.size() + 8);
}

// A side-file package after the image: [metadata][trailer], the trailer's
// length the metadata's.
TEST(PackageFormat, SideFileFramingAndItsOffsetsAgree) {
  const std::string metadata = R"({"exec":"a","args":[]})";
  const std::vector<std::byte> tail = encode_side_file_tail(metadata);
  EXPECT_EQ(tail, concat(bytes_of(metadata), bytes_of({22, 0, 0, 0, 0, 0, 0, 0, 1})));

  const std::vector<std::byte> file = concat(bytes_of("MZ"), tail);
  const PackageTrailer trailer =
      decode_trailer(std::span(file).last<PackageTrailer::size>());
  EXPECT_EQ(layout_named_by(trailer.flag), PackageLayout::side_file);
  // The file has 2 + 22 + 9 = 33 bytes, so the trailer is at 24 and the metadata at 24 - 22 = 2.
  EXPECT_EQ(side_file_metadata_offset(trailer_offset(file.size()), trailer.length), 2u);
}

}  // namespace
}  // namespace pelorun
