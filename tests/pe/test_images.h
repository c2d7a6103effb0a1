#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelorun::testing {

// Small Windows files made in memory for the resource tests.

// A bitmap icon image: the header, a palette for 8 bits and less, the colour
// rows and the mask rows.
[[nodiscard]] std::vector<std::byte> make_bitmap_image(std::uint32_t width, std::uint32_t height,
                                                       std::uint16_t bits);
// A complete PNG (stored, uncompressed deflate) of opaque RGBA pixels.
[[nodiscard]] std::vector<std::byte> make_png_image(std::uint32_t width, std::uint32_t height);

struct IconEntry {
  std::uint32_t width;   // as written in the directory; 256 is written as 0
  std::uint32_t height;
  std::uint16_t bits;    // the directory's bit count
  std::vector<std::byte> data;
};
// An .ico file holding the images one after another.
[[nodiscard]] std::vector<std::byte> make_icon_file(const std::vector<IconEntry>& images);

struct TestSection {
  std::string name;
  bool holds_resources = false;  // a one-leaf tree: type 16, name 1, language 1033, "abc"
};
struct TestImageOptions {
  std::vector<TestSection> sections{{".text"}};
  bool pe32 = false;  // PE32 instead of PE32+
  bool is_signed = false;
  std::vector<std::byte> overlay{};
};
// A PE image of 512-byte sections, 4 KiB apart in memory, with room in its
// headers for four section headers.
[[nodiscard]] std::vector<std::byte> make_pe_image(const TestImageOptions& options);

// Fields of a PE image's headers, read independently of the code under test.
struct PeFields {
  std::uint16_t section_count;
  std::uint32_t size_of_image;
  std::uint32_t size_of_initialized_data;
  std::uint32_t checksum;
  std::uint32_t resource_rva;
  std::uint32_t resource_size;
  struct Section {
    std::string name;
    std::uint32_t virtual_size, virtual_address, raw_size, raw_offset;
  };
  std::vector<Section> sections;
};
[[nodiscard]] PeFields read_pe_fields(std::span<const std::byte> image);

// A value of a version resource: the string `key` of its string table, or
// none.
[[nodiscard]] std::optional<std::u16string> version_string(std::span<const std::byte> resource,
                                                           std::u16string_view key);
// The four 32-bit words of VS_FIXEDFILEINFO from the signature on are at the
// start; these are file MS, file LS, product MS, product LS.
[[nodiscard]] std::vector<std::uint32_t> fixed_versions(std::span<const std::byte> resource);

}  // namespace pelorun::testing
