#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pelorun {

// A resource's type or name: a number, or a UTF-16 string.
struct ResourceId {
  std::variant<std::uint16_t, std::u16string> value;

  [[nodiscard]] static ResourceId number(std::uint16_t id) { return {id}; }
  [[nodiscard]] static ResourceId name(std::u16string text) { return {std::move(text)}; }
  [[nodiscard]] bool is_number(std::uint16_t id) const {
    return std::holds_alternative<std::uint16_t>(value) && std::get<std::uint16_t>(value) == id;
  }
  bool operator==(const ResourceId&) const = default;
};

// The order of a resource directory's entries: names first, in order, then
// numbers, ascending. The loader's lookups search them in halves.
[[nodiscard]] std::strong_ordering operator<=>(const ResourceId& left, const ResourceId& right);

// The standard resource types used here.
inline constexpr std::uint16_t resource_type_icon = 3;         // RT_ICON
inline constexpr std::uint16_t resource_type_group_icon = 14;  // RT_GROUP_ICON
inline constexpr std::uint16_t resource_type_version = 16;     // RT_VERSION

// One leaf of an image's resource tree: type / name / language.
struct Resource {
  ResourceId type{};
  ResourceId name{};
  std::uint16_t language = 0;
  std::uint32_t code_page = 0;
  std::vector<std::byte> data{};
};

// The resources of a PE image (a whole executable file's bytes), in the
// tree's order; none when it has no resource directory. Each resource holds
// a copy of its data and names; a tree whose copies would take more bytes
// than the file holds (entries sharing a leaf or a long name) is refused.
[[nodiscard]] Result<std::vector<Resource>> read_resources(std::span<const std::byte> image);

// The image with its resource tree replaced by `resources`. The new tree goes
// in place of the resource section when that section is the image's last,
// and otherwise into a new last section; the resource directory, the image
// size, the initialised-data size and the checksum follow. Bytes after the
// sections (an overlay) are kept after the new section. An image that is
// signed is refused: the signature could only become invalid. So are
// resources that would need a directory of more than 65535 names or 65535
// numbers, or that read_resources would refuse in the image written.
[[nodiscard]] Result<std::vector<std::byte>> replace_resources(std::span<const std::byte> image,
                                                               const std::vector<Resource>& resources);

// The PE checksum of a file given front to back in pieces, as Windows tools
// compute it (the sum of all 16-bit words, the checksum field counted as
// zero, folded to 16 bits, plus the file's length).
class PeChecksum {
 public:
  explicit PeChecksum(std::uint64_t field_offset) : field_offset_(field_offset) {}

  void add(std::span<const std::byte> bytes);
  [[nodiscard]] std::uint32_t value() const;

 private:
  void add_words(std::span<const std::byte> bytes);

  std::uint64_t field_offset_;
  std::uint64_t length_ = 0;
  std::uint64_t sum_ = 0;
  bool has_odd_byte_ = false;  // the low half of a word whose high half is next
  std::byte odd_byte_{0};
};

}  // namespace pelorun
