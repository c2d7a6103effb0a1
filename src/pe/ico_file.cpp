/*
 * Reads an .ico file into memory and accepts it only if its directory and its images agree.
 * parse_icon_file walks the directory, bounds each image's bytes, and hands them to check_png or
 * check_bitmap, which compare the image's own header with the entry and fill in the planes and bit
 * count. Once all images have passed, their extents are compared for overlaps. The first fault
 * found ends the parse, and read_icon_file adds the path to whatever error comes up.
 */
#include "pe/ico_file.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/file.h"
#include "base/little_endian.h"

namespace pelorun {

namespace {

// ICONDIR: reserved (0), type (1 for icons), image count; then one 16-byte
// ICONDIRENTRY per image: width, height (0 for 256), colour count, reserved,
// planes, bit count, size of the image data, offset of the image data.
constexpr std::size_t header_size = 6;
constexpr std::size_t entry_size = 16;

// A bitmap image is a BITMAPINFOHEADER (or a later, longer version), the
// palette, the XOR (colour) rows and the AND (mask) rows, bottom up; the
// header's height counts both halves.
constexpr std::size_t bitmap_header_min = 40;
constexpr std::uint32_t bi_rgb = 0;

constexpr std::array<std::byte, 8> png_signature{std::byte{0x89}, std::byte{'P'}, std::byte{'N'},  std::byte{'G'},
                                                 std::byte{'\r'}, std::byte{'\n'}, std::byte{0x1A}, std::byte{'\n'}};
// The signature, the IHDR chunk's length and type, width, height, bit depth
// and colour type.
constexpr std::size_t png_header_size = 8 + 8 + 13;

Error bad_icon(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

// Counts from 1 for the reader of the message, while the code counts from 0.
std::string image_name(std::size_t index) { return "image " + std::to_string(index + 1); }

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::uint32_t read_be32(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes[offset + i]);
  }
  return value;
}

// Bitmap rows are padded to a multiple of four bytes. A 1-bit row of 32 pixels takes (32 + 31) /
// 32 * 4 = 4 bytes, and one of 33 pixels takes 8.
std::uint64_t row_bytes(std::uint64_t width, std::uint64_t bits) { return (width * bits + 31) / 32 * 4; }

Status check_png(std::span<const std::byte> data, IconImage& image, std::size_t index) {
  // The size test comes first, as it covers every fixed offset read below, up to byte 28. IHDR
  // must be the first chunk, with its length at 8 and its type at 12; the span's count of 4 leaves
  // out the literal's terminating null.
  if (data.size() < png_header_size || read_be32(data, 8) != 13 ||
      !std::ranges::equal(data.subspan(12, 4), std::as_bytes(std::span("IHDR", 4)))) {
    return fail(bad_icon(image_name(index) + " is a PNG without a valid header"));
  }
  const std::uint32_t width = read_be32(data, 16);
  const std::uint32_t height = read_be32(data, 20);
  // A directory entry can express at most 256 pixels a side, so a larger PNG, say 512x512, always
  // fails here.
  if (width != image.width || height != image.height) {
    return fail(bad_icon(image_name(index) + " is " + size_text(image.width, image.height) +
                         " in the icon's directory but " + size_text(width, height) + " in its PNG data"));
  }
  const unsigned depth = std::to_integer<unsigned>(data[24]);
  const unsigned colour_type = std::to_integer<unsigned>(data[25]);
  // The PNG standard's allowed pairs of colour type and bit depth.
  const bool valid = (colour_type == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                     (colour_type == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                     ((colour_type == 2 || colour_type == 4 || colour_type == 6) && (depth == 8 || depth == 16));
  if (!valid) {
    return fail(bad_icon(image_name(index) + " is a PNG of colour type " + std::to_string(colour_type) +
                         " with an invalid bit depth of " + std::to_string(depth)));
  }
  image.png = true;
  image.planes = 1;
  image.bit_count = 32;  // what Windows reports for PNG images in icon groups
  return {};
}

Status check_bitmap(std::span<const std::byte> data, IconImage& image, std::size_t index) {
  if (data.size() < bitmap_header_min) {
    return fail(bad_icon(image_name(index) + " is too short for a bitmap header"));
  }
  // Inside this function header_size is the bitmap header's own length, hiding the six-byte
  // constant of the same name. It may exceed 40 for later header versions, and the palette starts
  // after it.
  const std::uint32_t header_size = read_le32(data, 0);
  if (header_size < bitmap_header_min || header_size > data.size()) {
    return fail(bad_icon(image_name(index) + " is neither a PNG nor a bitmap"));
  }
  const auto width = static_cast<std::int32_t>(read_le32(data, 4));
  const auto height = static_cast<std::int32_t>(read_le32(data, 8));
  const std::uint16_t planes = read_le16(data, 12);
  const std::uint16_t bits = read_le16(data, 14);
  const std::uint32_t compression = read_le32(data, 16);
  const std::uint32_t colours_used = read_le32(data, 32);
  // Both sizes are compared as signed numbers, so a negative height, which marks a top-down
  // bitmap, is refused too. A 32x32 entry needs a bitmap height of exactly 64.
  if (width != static_cast<std::int32_t>(image.width) || height != 2 * static_cast<std::int32_t>(image.height)) {
    // The bitmap's height covers the colour rows and the mask rows.
    return fail(bad_icon(image_name(index) + " is " + size_text(image.width, image.height) +
                         " in the icon's directory but its bitmap is " + std::to_string(width) + "x" +
                         std::to_string(height) + " (twice the height, for the mask)"));
  }
  if (planes != 1) {
    return fail(bad_icon(image_name(index) + " has " + std::to_string(planes) + " colour planes instead of 1"));
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return fail(bad_icon(image_name(index) + " has " + std::to_string(bits) +
                         " bits per pixel; an icon's bitmap has 1, 4, 8, 16, 24 or 32"));
  }
  if (compression != bi_rgb) {
    return fail(bad_icon(image_name(index) + " is a compressed bitmap; icons hold uncompressed ones"));
  }
  const std::uint64_t palette_limit = bits <= 8 ? (1u << bits) : 0;
  if (colours_used > palette_limit && bits <= 8) {
    return fail(bad_icon(image_name(index) + " has a palette of " + std::to_string(colours_used) +
                         " colours, more than " + std::to_string(bits) + " bits can index"));
  }
  // A colour count of 0 means the full palette for the depth. A 32x32 image at 8 bits with a
  // 40-byte header needs 40 + 256 * 4 + 32 * 32 + 4 * 32 = 2216 bytes; at 32 bits, with no palette
  // counted, it needs 40 + 128 * 32 + 4 * 32 = 4264. Bytes beyond that are allowed.
  const std::uint64_t palette = bits <= 8 ? (colours_used != 0 ? colours_used : palette_limit) : 0;
  const std::uint64_t needed = header_size + palette * 4 + row_bytes(image.width, bits) * image.height +
                               row_bytes(image.width, 1) * image.height;
  if (needed > data.size()) {
    return fail(bad_icon(image_name(index) + " holds " + std::to_string(data.size()) + " bytes, fewer than the " +
                         std::to_string(needed) + " its " + size_text(image.width, image.height) + " " +
                         std::to_string(bits) + "-bit bitmap and mask take"));
  }
  image.png = false;
  image.planes = planes;
  image.bit_count = bits;
  return {};
}

}  // namespace

Result<IconFile> parse_icon_file(std::span<const std::byte> bytes) {
  if (bytes.size() < header_size) {
    return fail(bad_icon("too short for an icon header"));
  }
  if (read_le16(bytes, 0) != 0 || read_le16(bytes, 2) != 1) {
    return fail(bad_icon("the header does not mark an icon (.ico) file"));
  }
  const std::size_t count = read_le16(bytes, 4);
  if (count == 0) {
    return fail(bad_icon("it holds no images"));
  }
  // Image data may not start before this point. Two images put it at 6 + 2 * 16 = 38, and the
  // check below also keeps every entry read in the loop within the file.
  const std::size_t directory_end = header_size + count * entry_size;
  if (directory_end > bytes.size()) {
    return fail(bad_icon("its directory lists " + std::to_string(count) + " images, more than the file holds"));
  }

  struct Extent {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t index;
  };
  std::vector<Extent> extents;
  IconFile icon;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t entry = header_size + index * entry_size;
    // The entry's own planes and bit count, at offsets 4 and 6, are not read; the check of the
    // image data supplies both.
    IconImage image;
    const unsigned width = std::to_integer<unsigned>(bytes[entry]);
    const unsigned height = std::to_integer<unsigned>(bytes[entry + 1]);
    image.width = static_cast<std::uint16_t>(width == 0 ? 256 : width);
    image.height = static_cast<std::uint16_t>(height == 0 ? 256 : height);
    image.color_count = std::to_integer<std::uint8_t>(bytes[entry + 2]);
    // Both 32-bit fields are widened to 64 bits so that offset + size cannot wrap and slip past
    // the size check.
    const std::uint64_t size = read_le32(bytes, entry + 8);
    const std::uint64_t offset = read_le32(bytes, entry + 12);
    if (size == 0 || offset < directory_end || offset + size > bytes.size()) {
      return fail(bad_icon(image_name(index) + " lies outside the file (" + std::to_string(size) +
                           " bytes at offset " + std::to_string(offset) + " of " + std::to_string(bytes.size()) +
                           ")"));
    }
    const auto data = bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    // Only the signature decides between the two formats, so anything that is not a PNG has to
    // pass as a bitmap. The size test guards first(), which needs that many bytes.
    if (data.size() >= png_signature.size() && std::ranges::equal(data.first(png_signature.size()), png_signature)) {
      PELORUN_TRY(check_png(data, image, index));
    } else {
      PELORUN_TRY(check_bitmap(data, image, index));
    }
    // The bytes are copied, so the result stays valid after the file's buffer is gone.
    image.data.assign(data.begin(), data.end());
    icon.images.push_back(std::move(image));
    extents.push_back({offset, offset + size, index});
  }

  // Once the extents are sorted by start, comparing neighbours is enough, because any overlap
  // shows up between some adjacent pair. Extents 38..138 and 100..200 overlap; 38..138 and
  // 138..200 only touch, which is allowed. Two entries that share the same data are refused.
  std::ranges::sort(extents, {}, &Extent::begin);
  for (std::size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].begin < extents[i - 1].end) {
      // Sorting has lost the directory's order, so the two indexes are put back in order for the
      // message.
      const auto [first, second] = std::minmax(extents[i - 1].index, extents[i].index);
      return fail(bad_icon(image_name(first) + " and " + image_name(second) + " overlap"));
    }
  }
  return icon;
}

Result<IconFile> read_icon_file(std::string_view path) {
  // Opening and reading fail with this prefix; content that does not parse gets "Not an icon file"
  // instead, which tells a file problem from a format problem.
  const auto cannot_read = [&](const Error& reason) {
    return reason.with_text("Cannot read icon " + std::string(path) + ": " + reason.text());
  };
  auto file = File::open_for_reading(path);
  if (!file) {
    return fail(cannot_read(file.error()));
  }
  auto bytes = read_to_end(*file);
  if (!bytes) {
    return fail(cannot_read(bytes.error()));
  }
  auto icon = parse_icon_file(*bytes);
  if (!icon) {
    return fail(icon.error().with_text("Not an icon file: " + std::string(path) + ": " + icon.error().text()));
  }
  return icon;
}

}  // namespace pelorun
