#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorun {

// One image of an icon file, checked against its own header.
struct IconImage {
  std::uint16_t width = 0;   // 1..256
  std::uint16_t height = 0;  // 1..256
  std::uint8_t color_count = 0;  // as the file's entry says (0 for 256 and more)
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 0;  // of the bitmap; 32 for PNG
  bool png = false;
  std::vector<std::byte> data{};  // the image as the file holds it: a DIB or a PNG
};

// A parsed .ico file, in the file's order of images.
struct IconFile {
  std::vector<IconImage> images;
};

// Parses and checks an .ico file: the header, every entry against the file's
// size and the other entries, and every image against its entry (size, bit
// depth, a bitmap's pixel and mask rows, a PNG's header). The error texts say
// what is wrong without naming the file.
[[nodiscard]] Result<IconFile> parse_icon_file(std::span<const std::byte> bytes);

// Reads and parses the icon file at `path`; a file that is not one is refused
// with "Not an icon file: {path}: {reason}".
[[nodiscard]] Result<IconFile> read_icon_file(std::string_view path);

}  // namespace pelorun
