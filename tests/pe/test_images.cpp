/*
 * Builds small icon, PNG and PE files byte by byte in memory, and reads PE headers and version
 * resources back from raw bytes. The icon and PNG builders append fields with the put helpers,
 * while make_pe_image sizes a zeroed buffer first and patches it at computed offsets with the set
 * helpers, so a field it doesn't write stays zero. The readers use get16 and get32 on the caller's
 * bytes; version_string and fixed_versions go through read_block, which splits off one level of
 * nested blocks at a time. No state is kept between calls.
 */
#include "pe/test_images.h"

#include <algorithm>
#include <array>

namespace pelorun::testing {

namespace {

void put16(std::vector<std::byte>& out, std::uint16_t value) {
  out.push_back(static_cast<std::byte>(value & 0xFF));
  out.push_back(static_cast<std::byte>(value >> 8));
}
void put32(std::vector<std::byte>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
// PNG fields and the zlib checksum are stored high byte first, unlike the little-endian fields of
// the other formats. The shift is signed so that the loop can end when it steps from 0 to -8.
void put32be(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
  }
}
// Overwrites bytes in place and never grows the vector, so it must already reach past at + 1.
void set16(std::vector<std::byte>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::byte>(value & 0xFF);
  out[at + 1] = static_cast<std::byte>(value >> 8);
}
void set32(std::vector<std::byte>& out, std::size_t at, std::uint32_t value) {
  set16(out, at, static_cast<std::uint16_t>(value & 0xFFFF));
  set16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}
std::uint16_t get16(std::span<const std::byte> in, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(in[at]) | (std::to_integer<unsigned>(in[at + 1]) << 8));
}
std::uint32_t get32(std::span<const std::byte> in, std::size_t at) {
  return get16(in, at) | (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}

std::uint32_t crc32(std::span<const std::byte> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::byte b : bytes) {
    crc ^= std::to_integer<std::uint32_t>(b);
    for (int bit = 0; bit < 8; ++bit) {
      // The subtraction gives all ones when the low bit is set and zero otherwise, so the
      // polynomial is mixed in only for a set bit, without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// The length counts the data alone, but the CRC covers type and data, hence the joined buffer.
// With empty data, as for IEND, the chunk still takes 12 bytes: length, type and CRC.
void put_chunk(std::vector<std::byte>& out, const char* type, const std::vector<std::byte>& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::vector<std::byte> typed;
  for (int i = 0; i < 4; ++i) {
    typed.push_back(static_cast<std::byte>(type[i]));
  }
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32be(out, crc32(typed));
}

constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t section_alignment = 0x1000;
constexpr std::size_t pe_offset = 0x40;
constexpr std::size_t coff_offset = pe_offset + 4;
constexpr std::size_t optional_offset = coff_offset + 20;

// The one-leaf tree of TestSection::holds_resources, written out by hand.
std::vector<std::byte> one_leaf_tree(std::uint32_t section_rva) {
  std::vector<std::byte> tree;
  // Each call appends 24 bytes: a 16-byte header that counts no named and one numbered entry, then
  // that entry. The three directories therefore start at 0, 0x18 and 0x30, and the leaf at 0x48.
  const auto directory = [&](std::uint32_t id, std::uint32_t target) {
    for (int i = 0; i < 3; ++i) {
      put32(tree, 0);
    }
    put16(tree, 0);
    put16(tree, 1);
    put32(tree, id);
    put32(tree, target);
  };
  // A set high bit says the target is another directory, so 0x80000018 leads to offset 0x18. The
  // language entry's 0x48 has the bit clear and leads to the data entry.
  directory(16, 0x80000018);
  directory(1, 0x80000030);
  directory(1033, 0x48);
  // The data entry holds an RVA, not an offset in the tree, which is why the section's address is
  // needed. The entry fills 0x48 to 0x57, so the text starts at 0x58.
  put32(tree, section_rva + 0x58);
  put32(tree, 3);
  put32(tree, 0);
  put32(tree, 0);
  for (const char c : {'a', 'b', 'c'}) {
    tree.push_back(static_cast<std::byte>(c));
  }
  return tree;
}

}  // namespace

std::vector<std::byte> make_bitmap_image(std::uint32_t width, std::uint32_t height, std::uint16_t bits) {
  std::vector<std::byte> out;
  put32(out, 40);
  put32(out, width);
  // The header's height counts colour and mask rows together, so a 16-pixel-high image says 32.
  put32(out, height * 2);
  put16(out, 1);
  put16(out, bits);
  for (int i = 0; i < 6; ++i) {
    put32(out, 0);
  }
  const std::size_t palette = bits <= 8 ? (std::size_t{1} << bits) : 0;
  for (std::size_t i = 0; i < palette; ++i) {
    put32(out, static_cast<std::uint32_t>(i * 0x010101));
  }
  // Rows are padded to whole 32-bit words. For 17 pixels at 24 bits, (408 + 31) / 32 gives 13
  // words or 52 bytes, and the mask row takes (17 + 31) / 32 = 1 word or 4 bytes.
  const std::size_t colour_row = (width * bits + 31) / 32 * 4;
  const std::size_t mask_row = (width + 31) / 32 * 4;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < colour_row; ++x) {
      // Opaque blue-ish pixels for 32 bits: B, G, R, A.
      out.push_back(bits == 32 && x % 4 == 3 ? std::byte{0xFF} : static_cast<std::byte>(0x40 + (x % 4) * 0x30));
    }
  }
  out.resize(out.size() + mask_row * height, std::byte{0});
  return out;
}

std::vector<std::byte> make_png_image(std::uint32_t width, std::uint32_t height) {
  std::vector<std::byte> out;
  for (const int b : {0x89, int{'P'}, int{'N'}, int{'G'}, int{'\r'}, int{'\n'}, 0x1A, int{'\n'}}) {
    out.push_back(static_cast<std::byte>(b));
  }
  std::vector<std::byte> header;
  put32be(header, width);
  put32be(header, height);
  for (const int b : {8, 6, 0, 0, 0}) {  // 8-bit RGBA, deflate, no filter, no interlace
    header.push_back(static_cast<std::byte>(b));
  }
  put_chunk(out, "IHDR", header);

  std::vector<std::byte> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(std::byte{0});  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      for (const int b : {0x20, 0x80, 0xE0, 0xFF}) {
        raw.push_back(static_cast<std::byte>(b));
      }
    }
  }
  // zlib: a header, stored deflate blocks of at most 65535 bytes, Adler-32.
  std::vector<std::byte> zlib{std::byte{0x78}, std::byte{0x01}};
  std::size_t at = 0;
  // A 128 by 128 image has 128 * (1 + 4 * 128) = 65664 raw bytes, so it takes blocks of 65535 and
  // 129 bytes, and only the second has the final flag. Testing at the end still writes one empty
  // final block when height is 0.
  do {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
    zlib.push_back(static_cast<std::byte>(at + length == raw.size() ? 1 : 0));
    put16(zlib, static_cast<std::uint16_t>(length));
    // A stored block repeats its length with the bits inverted, and decoders reject it if the two
    // disagree.
    put16(zlib, static_cast<std::uint16_t>(~length & 0xFFFF));
    zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                raw.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  } while (at < raw.size());
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const std::byte c : raw) {
    a = (a + std::to_integer<std::uint32_t>(c)) % 65521;
    // Summing the running values of a makes the checksum depend on the order of the bytes as well
    // as on their total.
    b = (b + a) % 65521;
  }
  put32be(zlib, (b << 16) | a);
  put_chunk(out, "IDAT", zlib);
  put_chunk(out, "IEND", {});
  return out;
}

std::vector<std::byte> make_icon_file(const std::vector<IconEntry>& images) {
  std::vector<std::byte> out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(images.size()));
  // Image data starts after the 6-byte header and all the 16-byte entries. With two images of 100
  // and 50 bytes the offsets are 38 and 138, so the second loop must keep the same order.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const IconEntry& image : images) {
    out.push_back(static_cast<std::byte>(image.width & 0xFF));
    out.push_back(static_cast<std::byte>(image.height & 0xFF));
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
    put16(out, 1);
    put16(out, image.bits);
    put32(out, static_cast<std::uint32_t>(image.data.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(image.data.size());
  }
  for (const IconEntry& image : images) {
    out.insert(out.end(), image.data.begin(), image.data.end());
  }
  return out;
}

std::vector<std::byte> make_pe_image(const TestImageOptions& options) {
  const std::size_t directories = options.pe32 ? 96 : 112;
  const std::uint16_t optional_size = static_cast<std::uint16_t>(directories + 16 * 8);
  // For PE32+ the table starts at 88 + 240 = 328, and four 40-byte headers end at 488, inside the
  // 512 bytes before the first section. A fifth would end at 528 and overwrite section data.
  const std::size_t table = optional_offset + optional_size;
  const std::size_t count = options.sections.size();

  std::vector<std::byte> image(file_alignment * (1 + count), std::byte{0});
  image[0] = std::byte{'M'};
  image[1] = std::byte{'Z'};
  set32(image, 0x3C, pe_offset);
  image[pe_offset] = std::byte{'P'};
  image[pe_offset + 1] = std::byte{'E'};
  set16(image, coff_offset, options.pe32 ? 0x14C : 0x8664);
  set16(image, coff_offset + 2, static_cast<std::uint16_t>(count));
  set16(image, coff_offset + 16, optional_size);
  set16(image, optional_offset, options.pe32 ? 0x10B : 0x20B);
  set32(image, optional_offset + 8, static_cast<std::uint32_t>(file_alignment * count));
  set32(image, optional_offset + 32, section_alignment);
  set32(image, optional_offset + 36, file_alignment);
  set32(image, optional_offset + 56, static_cast<std::uint32_t>(section_alignment * (1 + count)));
  set32(image, optional_offset + 60, file_alignment);
  set32(image, optional_offset + directories - 4, 16);

  for (std::size_t index = 0; index < count; ++index) {
    const TestSection& section = options.sections[index];
    const std::size_t header = table + index * 40;
    // Memory and file positions advance by different steps: the second section is at RVA 0x2000
    // but file offset 0x400.
    const auto rva = static_cast<std::uint32_t>(section_alignment * (1 + index));
    const auto raw = static_cast<std::uint32_t>(file_alignment * (1 + index));
    // A name of eight characters fills the field with no null after it; longer ones are cut.
    std::copy_n(reinterpret_cast<const std::byte*>(section.name.data()), std::min<std::size_t>(8, section.name.size()),
                image.begin() + static_cast<std::ptrdiff_t>(header));
    set32(image, header + 8, file_alignment);
    set32(image, header + 12, rva);
    set32(image, header + 16, file_alignment);
    set32(image, header + 20, raw);
    set32(image, header + 36, 0x40000040);
    if (section.holds_resources) {
      const std::vector<std::byte> tree = one_leaf_tree(rva);
      std::ranges::copy(tree, image.begin() + raw);
      // Entry 2 of the data directories is the resource one. There is only one such entry, so if
      // several sections hold resources, the last one wins.
      set32(image, optional_offset + directories + 2 * 8, rva);
      set32(image, optional_offset + directories + 2 * 8 + 4, static_cast<std::uint32_t>(tree.size()));
    } else {
      // Gives each section its own fill, 0x11 for the first and 0x22 for the second, so that
      // swapped or moved data shows up.
      std::fill_n(image.begin() + raw, file_alignment, static_cast<std::byte>(0x11 * (index + 1)));
    }
  }
  if (options.is_signed) {
    // The security directory takes a file offset, not an RVA. It must be set before the resize,
    // while the image's size is still the offset of the 8 bytes to be added.
    set32(image, optional_offset + directories + 4 * 8, static_cast<std::uint32_t>(image.size()));
    set32(image, optional_offset + directories + 4 * 8 + 4, 8);
    image.resize(image.size() + 8, std::byte{0});
  }
  image.insert(image.end(), options.overlay.begin(), options.overlay.end());
  return image;
}

PeFields read_pe_fields(std::span<const std::byte> image) {
  const std::size_t pe = get32(image, 0x3C);
  const std::size_t coff = pe + 4;
  const std::size_t optional = coff + 20;
  const bool pe32 = get16(image, optional) == 0x10B;
  const std::size_t directories = optional + (pe32 ? 96 : 112);
  PeFields fields{.section_count = get16(image, coff + 2),
                  .size_of_image = get32(image, optional + 56),
                  .size_of_initialized_data = get32(image, optional + 8),
                  .checksum = get32(image, optional + 64),
                  .resource_rva = get32(image, directories + 16),
                  .resource_size = get32(image, directories + 20),
                  .sections = {}};
  // Uses the optional header size stored in the file, so the table is found even if that header
  // has another length.
  const std::size_t table = optional + get16(image, coff + 16);
  for (std::size_t index = 0; index < fields.section_count; ++index) {
    const std::size_t header = table + index * 40;
    std::string name(reinterpret_cast<const char*>(image.data() + header), 8);
    name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
    fields.sections.push_back({name, get32(image, header + 8), get32(image, header + 12), get32(image, header + 16),
                               get32(image, header + 20)});
  }
  return fields;
}

namespace {

// One level of a version resource. The value and children are views into the caller's bytes, which
// must outlive the block.
struct Block {
  std::u16string key;
  std::span<const std::byte> value;
  std::vector<std::span<const std::byte>> children;
};

std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

Block read_block(std::span<const std::byte> bytes) {
  Block block;
  const std::size_t length = std::min<std::size_t>(get16(bytes, 0), bytes.size());
  const std::size_t value_length = get16(bytes, 2);
  const bool text = get16(bytes, 4) == 1;
  std::size_t at = 6;
  while (at + 1 < length && get16(bytes, at) != 0) {
    block.key.push_back(static_cast<char16_t>(get16(bytes, at)));
    at += 2;
  }
  // Skips the key's null, then pads. The 15 characters of VS_VERSION_INFO end at 36, the null at
  // 38, and the value starts at 40.
  at = align4(at + 2);
  // Text values give their length in 16-bit units, others in bytes. The clamp to what is left of
  // the block keeps the view inside it.
  const std::size_t value_bytes = std::min(text ? value_length * 2 : value_length, length - std::min(at, length));
  block.value = bytes.subspan(std::min(at, length), value_bytes);
  at = align4(at + value_bytes);
  while (at + 6 <= length) {
    const std::size_t child = get16(bytes, at);
    // A zero length would leave the position unchanged and the loop would never end.
    if (child == 0) {
      break;
    }
    block.children.push_back(bytes.subspan(at, std::min(child, length - at)));
    at = align4(at + child);
  }
  return block;
}

}  // namespace

// Returns the first match across all string tables, copied up to its first null. A key with an
// empty value gives an empty string, while a missing key gives none.
std::optional<std::u16string> version_string(std::span<const std::byte> resource, std::u16string_view key) {
  for (const auto& info : read_block(resource).children) {
    const Block file_info = read_block(info);
    if (file_info.key != u"StringFileInfo") {
      continue;
    }
    for (const auto& table : file_info.children) {
      for (const auto& string : read_block(table).children) {
        const Block entry = read_block(string);
        if (entry.key == key) {
          std::u16string value;
          for (std::size_t at = 0; at + 1 < entry.value.size() && get16(entry.value, at) != 0; at += 2) {
            value.push_back(static_cast<char16_t>(get16(entry.value, at)));
          }
          return value;
        }
      }
    }
  }
  return std::nullopt;
}

std::vector<std::uint32_t> fixed_versions(std::span<const std::byte> resource) {
  const Block root = read_block(resource);
  if (root.value.size() < 52 || get32(root.value, 0) != 0xFEEF04BD) {
    return {};
  }
  return {get32(root.value, 8), get32(root.value, 12), get32(root.value, 16), get32(root.value, 20)};
}

}  // namespace pelorun::testing
