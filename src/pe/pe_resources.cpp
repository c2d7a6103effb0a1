#include "pe/pe_resources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>

#include "base/little_endian.h"
#include "pe/pe_image.h"

namespace pelorun {

namespace {

// A section that holds initialised data and is readable.
constexpr std::uint32_t section_initialized_data_readable = 0x40000040;

// The largest file alignment the loader takes.
constexpr std::uint32_t max_file_alignment = 0x10000;

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The headers of the whole image in `file`, checked for what reading the
// sections' bytes and aligning new ones relies on.
Result<PeImage> parse_whole_image(std::span<const std::byte> file) {
  PELORUN_TRY_ASSIGN(PeImage image, parse_pe_image(file));
  if (image.size_of_headers > file.size()) {
    return fail(not_a_windows_executable("the headers are cut short"));
  }
  if (!is_power_of_two(image.section_alignment) || !is_power_of_two(image.file_alignment)) {
    return fail(not_a_windows_executable("the section or file alignment is not a power of two"));
  }
  // A larger one would pad a new section to as much as 2 GiB.
  if (image.file_alignment > max_file_alignment) {
    return fail(not_a_windows_executable("the file alignment is larger than 64 KiB"));
  }
  for (std::size_t index = 0; index < image.sections.size(); ++index) {
    const PeSection& section = image.sections[index];
    if (section.raw_size != 0 && std::uint64_t{section.raw_offset} + section.raw_size > file.size()) {
      return fail(not_a_windows_executable("section " + std::to_string(index + 1) + " lies outside the file"));
    }
  }
  return image;
}

// The file bytes behind `size` bytes at `rva`, when the file holds them all.
// A section without raw data holds none, whatever its raw offset says.
std::optional<std::span<const std::byte>> bytes_at(std::span<const std::byte> file, const PeImage& image,
                                                   std::uint32_t rva, std::uint32_t size) {
  const PeSection* section = image.section_at(rva);
  if (section == nullptr || section->raw_size == 0) {
    return std::nullopt;
  }
  const std::uint64_t within = rva - section->virtual_address;
  const std::uint64_t begin = std::uint64_t{section->raw_offset} + within;
  if (within + size > section->raw_size || begin + size > file.size()) {
    return std::nullopt;
  }
  return file.subspan(static_cast<std::size_t>(begin), size);
}

// The end of the image in memory.
std::uint64_t virtual_end(const PeImage& image) {
  std::uint64_t end = align_up(image.size_of_headers, image.section_alignment);
  for (const PeSection& section : image.sections) {
    end = std::max(end, align_up(std::uint64_t{section.virtual_address} + section.mapped_size(),
                                 image.section_alignment));
  }
  return end;
}

// The resource tree: three levels of directories (type, name, language),
// each a 16-byte header (entry counts at 12 and 14) and 8-byte entries; a
// set high bit marks a name (an offset to a counted UTF-16 string) or a
// subdirectory. The leaves are 16-byte data entries: RVA, size, code page.
constexpr std::size_t directory_header_size = 16;
constexpr std::size_t directory_entry_size = 8;
constexpr std::size_t data_entry_size = 16;
constexpr std::uint32_t high_bit = 0x80000000;

// The counts of a directory's named and numbered entries are 16-bit fields.
constexpr std::size_t max_entries_of_a_kind = 0xFFFF;

// The bytes of a name's text; none for a number.
std::uint64_t name_bytes(const ResourceId& id) {
  const auto* text = std::get_if<std::u16string>(&id.value);
  return text == nullptr ? 0 : text->size() * sizeof(char16_t);
}

Error bad_tree(std::string reason) {
  return Error(ErrorKind::invalid_data, "the resource tree is damaged: " + reason);
}

class TreeReader {
 public:
  TreeReader(std::span<const std::byte> file, const PeImage& image, std::span<const std::byte> tree)
      : file_(file), image_(image), tree_(tree), bytes_left_(file.size()) {}

  Status read(std::vector<Resource>& out) { return read_directory(0, 0, {}, {}, out); }

 private:
  Result<ResourceId> read_id(std::uint32_t field) {
    if ((field & high_bit) == 0) {
      if (field > 0xFFFF) {
        return fail(bad_tree("an id above 65535"));
      }
      return ResourceId::number(static_cast<std::uint16_t>(field));
    }
    const std::size_t at = field & ~high_bit;
    if (at + 2 > tree_.size()) {
      return fail(bad_tree("a name lies outside the tree"));
    }
    const std::size_t length = read_le16(tree_, at);
    if (at + 2 + length * 2 > tree_.size()) {
      return fail(bad_tree("a name lies outside the tree"));
    }
    PELORUN_TRY(take_bytes(length * sizeof(char16_t)));
    std::u16string name;
    for (std::size_t i = 0; i < length; ++i) {
      name.push_back(static_cast<char16_t>(read_le16(tree_, at + 2 + i * 2)));
    }
    return ResourceId::name(std::move(name));
  }

  Status read_directory(std::size_t at, int level, const ResourceId& type, const ResourceId& name,
                        std::vector<Resource>& out) {
    // A directory reached twice would make a tree of any size from a few bytes.
    if (!visited_.insert(at).second) {
      return fail(bad_tree("a directory is reached twice"));
    }
    if (at + directory_header_size > tree_.size()) {
      return fail(bad_tree("a directory lies outside the tree"));
    }
    const std::size_t count = std::size_t{read_le16(tree_, at + 12)} + read_le16(tree_, at + 14);
    if (at + directory_header_size + count * directory_entry_size > tree_.size()) {
      return fail(bad_tree("a directory's entries lie outside the tree"));
    }
    for (std::size_t index = 0; index < count; ++index) {
      const std::size_t entry = at + directory_header_size + index * directory_entry_size;
      PELORUN_TRY_ASSIGN(ResourceId id, read_id(read_le32(tree_, entry)));
      const std::uint32_t target = read_le32(tree_, entry + 4);
      const bool is_directory = (target & high_bit) != 0;
      if (is_directory != (level < 2)) {
        return fail(bad_tree("a leaf is not at the third level"));
      }
      if (level == 0) {
        PELORUN_TRY(read_directory(target & ~high_bit, 1, id, {}, out));
      } else if (level == 1) {
        PELORUN_TRY(read_directory(target & ~high_bit, 2, type, id, out));
      } else {
        if (!std::holds_alternative<std::uint16_t>(id.value)) {
          return fail(bad_tree("a language given by name"));
        }
        PELORUN_TRY(take_bytes(name_bytes(type) + name_bytes(name)));
        PELORUN_TRY_ASSIGN(Resource resource, read_leaf(target));
        resource.type = type;
        resource.name = name;
        resource.language = std::get<std::uint16_t>(id.value);
        out.push_back(std::move(resource));
      }
    }
    return {};
  }

  Result<Resource> read_leaf(std::size_t at) {
    if (at + data_entry_size > tree_.size()) {
      return fail(bad_tree("a data entry lies outside the tree"));
    }
    const std::uint32_t rva = read_le32(tree_, at);
    const std::uint32_t size = read_le32(tree_, at + 4);
    const auto data = bytes_at(file_, image_, rva, size);
    if (!data) {
      return fail(bad_tree("a resource's data lies outside the file"));
    }
    PELORUN_TRY(take_bytes(size));
    Resource resource;
    resource.code_page = read_le32(tree_, at + 8);
    resource.data.assign(data->begin(), data->end());
    return resource;
  }

  // Any number of entries may point at the same name or data, and every
  // leaf gets its own copy of its data and names: the names read and the
  // copies made together may take no more than the file's size, which a
  // tree whose entries share no bytes keeps to.
  Status take_bytes(std::uint64_t count) {
    if (count > bytes_left_) {
      return fail(bad_tree("its resources take more bytes than the file holds"));
    }
    bytes_left_ -= count;
    return {};
  }

  std::span<const std::byte> file_;
  const PeImage& image_;
  std::span<const std::byte> tree_;
  std::set<std::size_t> visited_;
  std::uint64_t bytes_left_;
};

// Refuses a directory whose named or numbered entries do not fit their
// 16-bit counts: a tree written with wrapped counts would lose resources.
template <typename Entries>
Status check_entry_counts(const Entries& entries) {
  std::size_t named = 0;
  if constexpr (std::is_same_v<typename Entries::key_type, ResourceId>) {
    named = static_cast<std::size_t>(std::ranges::count_if(
        entries, [](const auto& entry) { return std::holds_alternative<std::u16string>(entry.first.value); }));
  }
  if (named > max_entries_of_a_kind || entries.size() - named > max_entries_of_a_kind) {
    return fail(Error(ErrorKind::invalid_data,
                      "a resource directory would hold more than 65535 names or more than 65535 numbers"));
  }
  return {};
}

struct SerialisedTree {
  std::vector<std::byte> bytes;
  // What reading the tree back takes from the reader's budget: the names
  // of the entries and, per leaf, its data and its type's and name's names.
  std::uint64_t read_back_bytes = 0;
};

// The tree of `resources` laid out for a section at `section_rva`:
// directories level by level, data entries, names, then the data, each
// 8-byte aligned.
Result<SerialisedTree> serialise_tree(const std::vector<Resource>& resources, std::uint32_t section_rva) {
  using Languages = std::map<std::uint16_t, const Resource*>;
  using Names = std::map<ResourceId, Languages>;
  std::map<ResourceId, Names> types;
  for (const Resource& resource : resources) {
    types[resource.type][resource.name][resource.language] = &resource;
  }
  PELORUN_TRY(check_entry_counts(types));
  for (const auto& [type, names] : types) {
    PELORUN_TRY(check_entry_counts(names));
    for (const auto& [name, languages] : names) {
      PELORUN_TRY(check_entry_counts(languages));
    }
  }

  // Sizes first: every directory's offset is known before any is written.
  std::size_t level1_size = directory_header_size + types.size() * directory_entry_size;
  std::size_t level2_size = 0;
  std::size_t level3_size = 0;
  std::size_t leaf_count = 0;
  std::uint64_t read_back_bytes = 0;
  for (const auto& [type, names] : types) {
    level2_size += directory_header_size + names.size() * directory_entry_size;
    read_back_bytes += name_bytes(type);
    for (const auto& [name, languages] : names) {
      level3_size += directory_header_size + languages.size() * directory_entry_size;
      leaf_count += languages.size();
      read_back_bytes += name_bytes(name);
      for (const auto& [language, resource] : languages) {
        read_back_bytes += resource->data.size() + name_bytes(type) + name_bytes(name);
      }
    }
  }
  const std::size_t data_entries_at = level1_size + level2_size + level3_size;
  const std::size_t names_at = data_entries_at + leaf_count * data_entry_size;

  std::vector<std::byte> out(names_at, std::byte{0});
  std::vector<std::byte> names_blob;
  std::vector<std::byte> data_blob;
  std::map<std::u16string, std::uint32_t> name_offsets;

  const auto id_field = [&](const ResourceId& id) -> std::uint32_t {
    if (const auto* number = std::get_if<std::uint16_t>(&id.value)) {
      return *number;
    }
    const std::u16string& text = std::get<std::u16string>(id.value);
    const auto [found, inserted] = name_offsets.try_emplace(text, 0);
    if (inserted) {
      found->second = static_cast<std::uint32_t>(names_at + names_blob.size());
      append_le16(names_blob, static_cast<std::uint16_t>(text.size()));
      for (const char16_t unit : text) {
        append_le16(names_blob, static_cast<std::uint16_t>(unit));
      }
    }
    return found->second | high_bit;
  };
  const auto write_header = [&](std::size_t at, const auto& entries) {
    std::uint16_t named = 0;
    for (const auto& [id, unused] : entries) {
      if constexpr (std::is_same_v<std::decay_t<decltype(id)>, ResourceId>) {
        named += std::holds_alternative<std::u16string>(id.value) ? 1 : 0;
      }
    }
    write_le16(out, at + 12, named);
    write_le16(out, at + 14, static_cast<std::uint16_t>(entries.size() - named));
  };

  std::size_t next_level2 = level1_size;
  std::size_t next_level3 = level1_size + level2_size;
  std::size_t next_leaf = data_entries_at;
  std::vector<std::pair<std::size_t, const Resource*>> leaves;
  write_header(0, types);
  std::size_t type_entry = directory_header_size;
  for (const auto& [type, names] : types) {
    write_le32(out, type_entry, id_field(type));
    write_le32(out, type_entry + 4, static_cast<std::uint32_t>(next_level2) | high_bit);
    type_entry += directory_entry_size;
    const std::size_t level2 = next_level2;
    next_level2 += directory_header_size + names.size() * directory_entry_size;
    write_header(level2, names);
    std::size_t name_entry = level2 + directory_header_size;
    for (const auto& [name, languages] : names) {
      write_le32(out, name_entry, id_field(name));
      write_le32(out, name_entry + 4, static_cast<std::uint32_t>(next_level3) | high_bit);
      name_entry += directory_entry_size;
      const std::size_t level3 = next_level3;
      next_level3 += directory_header_size + languages.size() * directory_entry_size;
      write_header(level3, languages);
      std::size_t language_entry = level3 + directory_header_size;
      for (const auto& [language, resource] : languages) {
        write_le32(out, language_entry, language);
        write_le32(out, language_entry + 4, static_cast<std::uint32_t>(next_leaf));
        language_entry += directory_entry_size;
        leaves.emplace_back(next_leaf, resource);
        next_leaf += data_entry_size;
      }
    }
  }

  out.insert(out.end(), names_blob.begin(), names_blob.end());
  pad_to(out, 8);
  for (const auto& [entry, resource] : leaves) {
    // Empty data is given at the tree's start: after the last leaf, its
    // address would be the section's end, which no section holds.
    const std::size_t data_at = resource->data.empty() ? 0 : out.size();
    write_le32(out, entry, section_rva + static_cast<std::uint32_t>(data_at));
    write_le32(out, entry + 4, static_cast<std::uint32_t>(resource->data.size()));
    write_le32(out, entry + 8, resource->code_page);
    out.insert(out.end(), resource->data.begin(), resource->data.end());
    pad_to(out, 8);
  }
  return SerialisedTree{.bytes = std::move(out), .read_back_bytes = read_back_bytes};
}

bool all_zero(std::span<const std::byte> bytes) {
  return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; });
}

std::uint32_t checksum_of(std::span<const std::byte> image, std::uint64_t field_offset) {
  PeChecksum checksum(field_offset);
  checksum.add(image);
  return checksum.value();
}

// Why an image's resources cannot be replaced, if they cannot.
Status check_resources_replaceable(const PeImage& original) {
  if (original.data_directories.size() <= pe_resource_directory) {
    return fail(not_a_windows_executable("it has no resource directory entry"));
  }
  if (original.security_directory().size != 0) {
    return fail(Error(ErrorKind::invalid_input, "it is signed; remove the signature first"));
  }
  return {};
}

// The bytes after the sections' raw data, which stay after the new tree.
std::span<const std::byte> overlay_of(std::span<const std::byte> image, const PeImage& original) {
  return image.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(original.end_of_raw_data(), image.size())));
}

// Where the new tree goes: its section header (its offset and addresses; the
// sizes come once the tree is laid out), and whether it reuses the old
// resource section.
struct ResourceSection {
  PeSection target;
  bool in_place = false;
  std::uint32_t old_raw_size = 0;  // of the reused section, which the new tree replaces
};

// The resource section that lies after the headers and every other section
// both in memory and in the file, if there is one; only that one can grow,
// and have its bytes replaced, without moving or overwriting anything else.
// Sections may overlap each other or the headers, so each is checked.
const PeSection* last_resource_section(const PeImage& original) {
  const PeDataDirectory directory = original.directory(pe_resource_directory);
  const PeSection* section = directory.address == 0 ? nullptr : original.section_at(directory.address);
  if (section == nullptr || section->raw_size == 0) {
    return nullptr;
  }
  const std::uint64_t headers_end = std::max<std::uint64_t>(
      original.size_of_headers,
      std::uint64_t{original.section_table_offset} + original.sections.size() * pe_section_header_size);
  if (section->raw_offset < headers_end ||
      align_up(original.size_of_headers, original.section_alignment) > section->virtual_address) {
    return nullptr;
  }
  for (const PeSection& other : original.sections) {
    if (&other == section) {
      continue;
    }
    const bool before_in_file =
        other.raw_size == 0 || std::uint64_t{other.raw_offset} + other.raw_size <= section->raw_offset;
    const bool before_in_memory =
        align_up(std::uint64_t{other.virtual_address} + other.mapped_size(), original.section_alignment) <=
        section->virtual_address;
    if (!before_in_file || !before_in_memory) {
      return nullptr;
    }
  }
  return section;
}

Error too_large() { return Error(ErrorKind::invalid_data, "the resources make it larger than 4 GiB"); }

// A new section after all others, its header in the section table's next slot.
Result<PeSection> append_section(std::span<const std::byte> image, const PeImage& original) {
  const std::size_t header_at = original.section_table_offset + original.sections.size() * pe_section_header_size;
  std::uint64_t first_raw = original.size_of_headers;
  for (const PeSection& section : original.sections) {
    if (section.raw_size != 0) {
      first_raw = std::min<std::uint64_t>(first_raw, section.raw_offset);
    }
  }
  // The header must fit in the headers' free space, which must be unused.
  if (header_at + pe_section_header_size > first_raw || !all_zero(image.subspan(header_at, pe_section_header_size))) {
    return fail(Error(ErrorKind::invalid_data, "its headers have no room for another section"));
  }
  if (original.sections.size() >= 0xFFFF) {
    return fail(Error(ErrorKind::invalid_data, "it has too many sections"));
  }
  // Both ends are 64-bit sums of 32-bit fields; cut to 32 bits, an end past
  // 4 GiB would place the new section over the first ones.
  const std::uint64_t virtual_address = virtual_end(original);
  const std::uint64_t raw_offset = align_up(original.end_of_raw_data(), original.file_alignment);
  if (virtual_address > 0xFFFFFFFFu || raw_offset > 0xFFFFFFFFu) {
    return fail(too_large());
  }
  PeSection target;
  target.header_offset = static_cast<std::uint32_t>(header_at);
  target.virtual_address = static_cast<std::uint32_t>(virtual_address);
  target.raw_offset = static_cast<std::uint32_t>(raw_offset);
  return target;
}

// In place when the resource section lies after everything else in memory
// and in the file; otherwise a new section after all others.
Result<ResourceSection> place_resource_section(std::span<const std::byte> image, const PeImage& original) {
  if (const PeSection* old_section = last_resource_section(original)) {
    return ResourceSection{.target = *old_section, .in_place = true, .old_raw_size = old_section->raw_size};
  }
  PELORUN_TRY_ASSIGN(PeSection target, append_section(image, original));
  return ResourceSection{.target = std::move(target)};
}

// The sizes the headers record for the new tree.
struct ResourceSectionSizes {
  std::uint64_t tree = 0;   // the section's virtual size and the directory's size
  std::uint64_t raw = 0;    // the tree padded to the file alignment
  std::uint64_t image = 0;  // the image's size in memory, which this section ends
};

Result<ResourceSectionSizes> size_resource_section(const PeImage& original, const ResourceSection& section,
                                                   std::size_t tree_size, std::size_t overlay_size) {
  const PeSection& target = section.target;
  ResourceSectionSizes sizes;
  sizes.tree = tree_size;
  sizes.raw = align_up(tree_size, original.file_alignment);
  sizes.image = align_up(std::uint64_t{target.virtual_address} + tree_size, original.section_alignment);
  if (sizes.image > 0xFFFFFFFFu || target.raw_offset + sizes.raw + overlay_size > 0xFFFFFFFFu) {
    return fail(too_large());
  }
  return sizes;
}

// The file's bytes up to the new section, the tree padded to its raw size,
// then the overlay; the headers are still the original's.
std::vector<std::byte> assemble_image(std::span<const std::byte> image, const PeImage& original,
                                      const ResourceSection& section, std::span<const std::byte> tree,
                                      std::span<const std::byte> overlay, const ResourceSectionSizes& sizes) {
  const std::size_t raw_offset = section.target.raw_offset;
  std::vector<std::byte> out(image.begin(),
                             image.begin() + std::min<std::size_t>(raw_offset, original.end_of_raw_data()));
  out.resize(raw_offset, std::byte{0});
  out.insert(out.end(), tree.begin(), tree.end());
  out.resize(raw_offset + static_cast<std::size_t>(sizes.raw), std::byte{0});
  out.insert(out.end(), overlay.begin(), overlay.end());
  return out;
}

// The section header, the optional header's sizes, the resource directory
// and the symbol table's offset, as the new section makes them.
void update_headers(std::span<std::byte> headers, const PeImage& original, const ResourceSection& section,
                    const ResourceSectionSizes& sizes) {
  const PeSection& target = section.target;
  const std::size_t header = target.header_offset;
  const auto tree_size = static_cast<std::uint32_t>(sizes.tree);
  const auto raw_size = static_cast<std::uint32_t>(sizes.raw);
  if (!section.in_place) {
    std::ranges::copy(std::as_bytes(std::span(".rsrc\0\0\0", 8)),
                      headers.begin() + static_cast<std::ptrdiff_t>(header + pe_section_name));
    write_le32(headers, header + pe_section_characteristics, section_initialized_data_readable);
    write_le16(headers, original.coff_header_offset + pe_coff_section_count,
               static_cast<std::uint16_t>(original.sections.size() + 1));
  }
  write_le32(headers, header + pe_section_virtual_size, tree_size);
  write_le32(headers, header + pe_section_virtual_address, target.virtual_address);
  write_le32(headers, header + pe_section_raw_size, raw_size);
  write_le32(headers, header + pe_section_raw_offset, target.raw_offset);

  const std::size_t optional = original.optional_header_offset;
  const std::uint64_t initialized = read_le32(headers, optional + pe_optional_initialized_data_size);
  write_le32(headers, optional + pe_optional_initialized_data_size,
             static_cast<std::uint32_t>(std::max<std::uint64_t>(initialized + sizes.raw, section.old_raw_size) -
                                        section.old_raw_size));
  // The new tree's section is the last in memory either way.
  write_le32(headers, optional + pe_optional_size_of_image, static_cast<std::uint32_t>(sizes.image));
  write_le32(headers, original.directory_entry_offset(pe_resource_directory), target.virtual_address);
  write_le32(headers, original.directory_entry_offset(pe_resource_directory) + 4, tree_size);

  // A COFF symbol table sits in the overlay; it moves with it.
  const std::uint64_t sections_end = original.end_of_raw_data();
  const std::uint32_t symbols = read_le32(headers, original.coff_header_offset + pe_coff_symbol_table);
  if (symbols != 0 && symbols >= sections_end) {
    write_le32(headers, original.coff_header_offset + pe_coff_symbol_table,
               static_cast<std::uint32_t>(symbols - sections_end + target.raw_offset + sizes.raw));
  }
}

void rewrite_checksum(std::span<std::byte> image, std::size_t checksum_at) {
  write_le32(image, checksum_at, 0);
  write_le32(image, checksum_at, checksum_of(image, checksum_at));
}

}  // namespace

std::strong_ordering operator<=>(const ResourceId& left, const ResourceId& right) {
  const bool left_named = std::holds_alternative<std::u16string>(left.value);
  const bool right_named = std::holds_alternative<std::u16string>(right.value);
  if (left_named != right_named) {
    return left_named ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (left_named) {
    return std::get<std::u16string>(left.value) <=> std::get<std::u16string>(right.value);
  }
  return std::get<std::uint16_t>(left.value) <=> std::get<std::uint16_t>(right.value);
}

Result<std::vector<Resource>> read_resources(std::span<const std::byte> image) {
  PELORUN_TRY_ASSIGN(const PeImage headers, parse_whole_image(image));
  const PeDataDirectory directory = headers.directory(pe_resource_directory);
  std::vector<Resource> resources;
  if (directory.address == 0 || directory.size == 0) {
    return resources;
  }
  const PeSection* section = headers.section_at(directory.address);
  const std::uint64_t within = section == nullptr ? 0 : directory.address - section->virtual_address;
  if (section == nullptr || within >= section->raw_size) {
    return fail(bad_tree("the resource directory lies outside the file"));
  }
  // Offsets inside the tree count from its root and stay within its section.
  const auto tree = image.subspan(section->raw_offset + static_cast<std::size_t>(within),
                                  static_cast<std::size_t>(section->raw_size - within));
  TreeReader reader(image, headers, tree);
  PELORUN_TRY(reader.read(resources));
  return resources;
}

Result<std::vector<std::byte>> replace_resources(std::span<const std::byte> image,
                                                 const std::vector<Resource>& resources) {
  PELORUN_TRY_ASSIGN(const PeImage original, parse_whole_image(image));
  PELORUN_TRY(check_resources_replaceable(original));
  PELORUN_TRY_ASSIGN(const ResourceSection section, place_resource_section(image, original));
  PELORUN_TRY_ASSIGN(const SerialisedTree tree, serialise_tree(resources, section.target.virtual_address));
  const std::span<const std::byte> overlay = overlay_of(image, original);
  PELORUN_TRY_ASSIGN(const ResourceSectionSizes sizes,
                     size_resource_section(original, section, tree.bytes.size(), overlay.size()));
  std::vector<std::byte> out = assemble_image(image, original, section, tree.bytes, overlay, sizes);
  // Long names over many leaves could make an image the reader refuses.
  if (tree.read_back_bytes > out.size()) {
    return fail(Error(ErrorKind::invalid_data,
                      "its resources' names and data would take more bytes than the file holds"));
  }
  update_headers(out, original, section, sizes);
  rewrite_checksum(out, original.checksum_offset);
  return out;
}

void PeChecksum::add_words(std::span<const std::byte> bytes) {
  std::size_t at = 0;
  if (has_odd_byte_ && !bytes.empty()) {
    sum_ += std::to_integer<std::uint64_t>(odd_byte_) | (std::to_integer<std::uint64_t>(bytes[0]) << 8);
    has_odd_byte_ = false;
    at = 1;
  }
  for (; at + 1 < bytes.size(); at += 2) {
    sum_ += read_le16(bytes, at);
  }
  if (at < bytes.size()) {
    odd_byte_ = bytes[at];
    has_odd_byte_ = true;
  }
  sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
}

void PeChecksum::add(std::span<const std::byte> bytes) {
  const std::uint64_t begin = length_;
  length_ += bytes.size();
  const std::uint64_t field_end = field_offset_ + 4;
  if (begin >= field_end || length_ <= field_offset_) {
    add_words(bytes);
    return;
  }
  // This piece holds (part of) the checksum field, which counts as zero.
  std::vector<std::byte> copy(bytes.begin(), bytes.end());
  for (std::uint64_t at = std::max(begin, field_offset_); at < std::min(length_, field_end); ++at) {
    copy[static_cast<std::size_t>(at - begin)] = std::byte{0};
  }
  add_words(copy);
}

std::uint32_t PeChecksum::value() const {
  std::uint64_t sum = sum_;
  if (has_odd_byte_) {
    sum += std::to_integer<std::uint64_t>(odd_byte_);
  }
  while (sum > 0xFFFF) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint32_t>(sum + length_);
}

}  // namespace pelorun
