// The .ico reader over any bytes, and what the packer makes of an icon it
// accepts. Every image accepted must be one the file holds and its header
// describes (size, depth, PNG or bitmap), no two overlapping; given to a
// small launcher image, the icons must read back from its resources as icon
// group 1, entry by entry, with each image's bytes unchanged.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/little_endian.h"
#include "fuzz_support.h"
#include "pe/application_identity.h"
#include "pe/ico_file.h"
#include "pe/pe_resources.h"
#include "pe/test_images.h"
#include "pe/version_info.h"

namespace pelorun::fuzzing {
namespace {

// Both directories share the 6-byte header. A file entry ends in a 4-byte offset, a group entry in
// a 2-byte resource number, hence 16 against 14 bytes.
constexpr std::size_t header_size = 6;
constexpr std::size_t entry_size = 16;
constexpr std::size_t group_entry_size = 14;
constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool starts_with_png_signature(std::span<const std::byte> data) {
  return data.size() >= png_signature.size() &&
         std::ranges::equal(data.first(png_signature.size()), png_signature,
                            [](std::byte a, std::uint8_t b) { return std::to_integer<std::uint8_t>(a) == b; });
}

// The image's bytes as the file's directory places them.
std::span<const std::byte> image_in_file(std::span<const std::byte> file, std::size_t index) {
  // For index 1 the entry starts at 22, with its size at 30 and its offset at 34.
  const std::size_t entry = header_size + index * entry_size;
  // Held in 64 bits so that the sum below cannot wrap: 0xFFFFFFFF plus 2 would come to 1 in 32
  // bits and pass the check.
  const std::uint64_t size = read_le32(file, entry + 8);
  const std::uint64_t offset = read_le32(file, entry + 12);
  check(offset + size <= file.size(), "an accepted image lies outside the file");
  return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// Compares the parsed icon with the raw directory, read here a second time and independently of
// the parser's own results. The count is checked first because the loop uses each image's index to
// find its directory entry.
void check_images(std::span<const std::byte> file, const IconFile& icon) {
  check(!icon.images.empty(), "an icon without images was accepted");
  check(icon.images.size() == read_le16(file, 4), "the images are not the ones the directory lists");
  std::vector<std::pair<const std::byte*, std::size_t>> extents;
  for (std::size_t index = 0; index < icon.images.size(); ++index) {
    const IconImage& image = icon.images[index];
    const std::size_t entry = header_size + index * entry_size;
    const unsigned width = std::to_integer<unsigned>(file[entry]);
    const unsigned height = std::to_integer<unsigned>(file[entry + 1]);
    // The directory has one byte for each dimension, so 256 is stored as 0.
    check(image.width == (width == 0 ? 256 : width) && image.height == (height == 0 ? 256 : height),
          "an image's size is not the directory's");
    // Ruling out empty images also matters for the overlap test: two entries naming the same bytes
    // can then never pass it.
    check(!image.data.empty() && std::ranges::equal(image.data, image_in_file(file, index)),
          "an image's bytes are not the file's");
    check(image.png == starts_with_png_signature(image.data), "a PNG taken for a bitmap or the reverse");
    const std::uint16_t bits = image.bit_count;
    check(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32,
          "an image of an impossible bit depth was accepted");
    check(image.planes == 1, "an image of more than one plane was accepted");
    const auto in_file = image_in_file(file, index);
    // Image data may start only behind the last directory entry: with two images, at 6 + 2 * 16 =
    // 38 or later.
    check(in_file.data() >= file.data() + header_size + icon.images.size() * entry_size,
          "an image overlaps the directory");
    extents.emplace_back(in_file.data(), in_file.size());
  }
  // Sorted by address, each image need only be compared with the one before it. Touching is
  // allowed: an image at 38 of 10 bytes may be followed by one at 48.
  std::ranges::sort(extents);
  for (std::size_t i = 1; i < extents.size(); ++i) {
    check(extents[i - 1].first + extents[i - 1].second <= extents[i].first, "two images overlap");
  }
}

const std::vector<std::byte>& launcher() {
  // Built once and reused for every input, as it does not depend on the fuzzed bytes.
  static const std::vector<std::byte> image = testing::make_pe_image({.sections = {{".text"}, {".rsrc", true}}});
  return image;
}

void check_icon_applied(const IconFile& icon) {
  IdentityResources identity{.icon = icon, .version = {}};
  // The version part is a default one, so the icon is the only thing that varies between inputs.
  auto version = build_version_resource(VersionInfo{});
  check(version.has_value(), "an empty version resource cannot be built");
  identity.version = std::move(*version);
  const auto applied = apply_identity_resources(launcher(), identity);
  check(applied.has_value(), "an accepted icon cannot be given to a small launcher",
        applied ? "" : applied.error().text());
  const auto resources = read_resources(*applied);
  check(resources.has_value(), "the launcher's resources do not read back", resources ? "" : resources.error().text());

  // Returns a pointer into `resources`, valid as long as that result lives, or null when no
  // resource has both numbers.
  const auto find = [&](std::uint16_t type, std::uint16_t name) -> const Resource* {
    const auto found = std::ranges::find_if(
        *resources, [&](const Resource& r) { return r.type.is_number(type) && r.name.is_number(name); });
    return found == resources->end() ? nullptr : &*found;
  };
  const Resource* group = find(resource_type_group_icon, 1);
  check(group != nullptr, "no icon group 1");
  const std::span<const std::byte> entries(group->data);
  // The exact size is settled before any entry is read, so the offsets in the loop stay inside the
  // data. Two images need 6 + 2 * 14 = 34 bytes.
  check(entries.size() == header_size + icon.images.size() * group_entry_size && read_le16(entries, 4) == icon.images.size(),
        "the icon group does not list every image");
  for (std::size_t index = 0; index < icon.images.size(); ++index) {
    const IconImage& image = icon.images[index];
    const std::size_t entry = header_size + index * group_entry_size;
    // The group entry also keeps each dimension in one byte: 256 becomes 0, while 48 stays 48.
    check(std::to_integer<unsigned>(entries[entry]) == (image.width & 0xFF) &&
              std::to_integer<unsigned>(entries[entry + 1]) == (image.height & 0xFF) &&
              read_le16(entries, entry + 6) == image.bit_count && read_le32(entries, entry + 8) == image.data.size(),
          "an icon group entry does not describe its image", std::to_string(index + 1));
    // Follows the number the entry itself gives instead of assuming how the images were numbered,
    // so the link from group to image is tested as well.
    const Resource* stored = find(resource_type_icon, read_le16(entries, entry + 12));
    check(stored != nullptr && stored->data == image.data, "an icon's resource does not hold its image",
          std::to_string(index + 1));
  }
}

// A refusal is a valid outcome as long as it carries a text. An accepted icon is first held
// against the input, then put into a launcher and read back.
void check_icon_file(std::span<const std::byte> input) {
  const auto icon = parse_icon_file(input);
  if (!icon) {
    check(!icon.error().text().empty(), "a refusal without a text");
    return;
  }
  check_images(input, *icon);
  check_icon_applied(*icon);
}

}  // namespace
}  // namespace pelorun::fuzzing

// A failed check aborts inside the call, so returning 0 means that every check made on this input
// held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_icon_file(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
