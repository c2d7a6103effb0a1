// The version resource the packer builds from the command line's texts. The
// input is a byte saying which of the seven fields are given, then their
// texts in order, each ended by a NUL. Version numbers the parser accepts
// must format and parse back to themselves; a resource that is built must
// be well formed (every block within its parent, lengths exact), hold the
// numbers given (one version standing in for a missing other) and every
// text given, and nothing for a text not given.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/little_endian.h"
#include "base/utf.h"
#include "fuzz_support.h"
#include "pe/application_identity.h"
#include "pe/test_images.h"
#include "pe/version_info.h"

namespace pelorun::fuzzing {
namespace {

// The order is part of the input format: a field's value is its bit in the first byte and its
// place among the texts, so reordering changes what saved inputs mean. field_count must stay last,
// as it sizes the array.
enum Field : std::size_t {
  product_name,
  product_version,
  file_version,
  company,
  description,
  copyright,
  original_filename,
  field_count,
};

std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// A block: its length, its value's length and kind, a NUL-ended UTF-16 key,
// the value and the children, each of the last three on a 4-byte boundary.
void check_block(std::span<const std::byte> resource, std::size_t at, std::size_t end, int depth) {
  // The root is depth 0 and a version string sits at depth 3, under StringFileInfo and
  // StringTable. The limit also bounds the recursion.
  check(depth <= 4, "blocks nested too deeply");
  check(at + 6 <= end, "a block's header runs past its parent");
  const std::size_t length = read_le16(resource, at);
  // A length of at least 6 guarantees that the parent's loop moves on; a child of length 0 would
  // hold it in place forever.
  check(length >= 6 && at + length <= end, "a block runs past its parent");
  const std::size_t block_end = at + length;
  const std::size_t value_length = read_le16(resource, at + 2);
  const std::uint16_t type = read_le16(resource, at + 4);
  check(type <= 1, "a value that is neither text nor binary");
  std::size_t key = at + 6;
  while (key + 2 <= block_end && read_le16(resource, key) != 0) {
    key += 2;
  }
  check(key + 2 <= block_end, "a key without its NUL");
  // For the root key VS_VERSION_INFO, 15 characters from offset 6, the NUL is at 36 and the value
  // starts at align4(38), which is 40.
  std::size_t next = align4(key + 2);
  // A block may end right after its key, without padding. The aligned offset would then lie past
  // block_end and fail the value check even for an empty value.
  next = std::min(next, block_end);
  // A text value's length counts UTF-16 units, a binary one's counts bytes.
  const std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
  check(next + value_bytes <= block_end, "a value runs past its block");
  next = align4(next + value_bytes);
  while (next < block_end) {
    const std::size_t child = read_le16(resource, next);
    check_block(resource, next, block_end, depth + 1);
    // A child's length leaves out the padding after it, so the next sibling is found by aligning.
    // After the last child this may land beyond block_end, which simply ends the loop.
    next = align4(next + child);
  }
}

// An absent text and a refused one both give nullopt; check_version tells them apart by whether
// the text was given.
std::optional<FourPartVersion> parsed_version(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  const auto version = parse_four_part_version("the version", *text);
  if (!version) {
    check(!version.error().text().empty(), "a refusal without a text");
    return std::nullopt;
  }
  const std::string formatted = format_four_part_version(*version);
  const auto again = parse_four_part_version("the version", formatted);
  check(again && *again == *version, "a formatted version does not parse back to itself", formatted);
  return *version;
}

void check_string(std::span<const std::byte> resource, std::u16string_view key,
                  const std::optional<std::string>& expected) {
  const auto found = testing::version_string(resource, key);
  if (!expected) {
    check(!found.has_value(), "a text not given is in the resource");
    return;
  }
  const auto wanted = wtf8_to_utf16(*expected);
  check(wanted.has_value() && found == *wanted, "a text given is not in the resource as given", *expected);
}

void check_version(std::span<const std::byte> input) {
  std::array<std::optional<std::string>, field_count> fields;
  if (!input.empty()) {
    // With 0x05, bits 0 and 2, product_name takes the first text and file_version the second,
    // while the others stay unset. Bit 7 has no field.
    const auto given = std::to_integer<unsigned>(input[0]);
    std::string_view rest = as_text(input.subspan(1));
    for (std::size_t field = 0; field < field_count; ++field) {
      if ((given & (1u << field)) == 0) {
        continue;
      }
      // When no NUL is left, find gives npos and the clamp takes the whole rest as the text.
      // Fields still to come are then given but empty, which is not the same as absent.
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      fields[field] = std::string(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  ApplicationIdentity identity{.icon_file = std::nullopt,
                               .product_name = fields[product_name],
                               .product_version = fields[product_version],
                               .file_version = fields[file_version],
                               .company = fields[company],
                               .description = fields[description],
                               .copyright = fields[copyright],
                               .original_filename = fields[original_filename]};
  const std::optional<FourPartVersion> given_product = parsed_version(identity.product_version);
  const std::optional<FourPartVersion> given_file = parsed_version(identity.file_version);

  const auto made = make_identity_resources(identity);
  if (!made) {
    check(!made.error().text().empty(), "a refusal without a text");
    return;
  }
  check(!made->icon.has_value(), "an icon without an icon file");
  // Since a resource was made, each version given must have parsed: a refused one has to stop
  // make_identity_resources, not be dropped silently.
  check(given_product.has_value() == identity.product_version.has_value() &&
            given_file.has_value() == identity.file_version.has_value(),
        "a version the parser refuses was taken");
  const std::span<const std::byte> resource(made->version);
  // The size is checked before the length is read, and 0xFFFF is the most a block's 16-bit length
  // can say.
  check(resource.size() >= 6 && resource.size() <= 0xFFFF && read_le16(resource, 0) == resource.size(),
        "the resource's length is not its root block's");
  check_block(resource, 0, resource.size(), 0);

  const FourPartVersion file = given_file ? *given_file : given_product ? *given_product : FourPartVersion{};
  const FourPartVersion product = given_product ? *given_product : file;
  const auto fixed = testing::fixed_versions(resource);
  const std::vector<std::uint32_t> expected{
      (std::uint32_t{file[0]} << 16) | file[1], (std::uint32_t{file[2]} << 16) | file[3],
      (std::uint32_t{product[0]} << 16) | product[1], (std::uint32_t{product[2]} << 16) | product[3]};
  check(fixed == expected, "the fixed part holds other version numbers");

  const bool any_version = given_file || given_product;
  check_string(resource, u"CompanyName", identity.company);
  // The product name stands in for a missing description.
  check_string(resource, u"FileDescription", identity.description ? identity.description : identity.product_name);
  // Version texts are expected in formatted form, not as typed, and only if at least one version
  // was given.
  check_string(resource, u"FileVersion",
               any_version ? std::optional(format_four_part_version(file)) : std::nullopt);
  check_string(resource, u"LegalCopyright", identity.copyright);
  check_string(resource, u"OriginalFilename", identity.original_filename);
  check_string(resource, u"ProductName", identity.product_name);
  check_string(resource, u"ProductVersion",
               any_version ? std::optional(format_four_part_version(product)) : std::nullopt);
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_version(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
