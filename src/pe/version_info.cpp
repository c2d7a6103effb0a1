/*
 * Converts dotted version text to four 16-bit parts and back, and serialises a version resource.
 * Building goes in two steps: a tree of Block values is filled from the leaves up, then
 * write_block walks it depth first into one buffer, setting each length once the children are
 * written. Those lengths have 16 bits, so the buffer's total size is checked before it is
 * returned.
 */
#include "pe/version_info.h"

#include <charconv>

#include "base/utf.h"
#include "base/little_endian.h"

namespace pelorun {

namespace {

// VS_FIXEDFILEINFO's constant parts.
constexpr std::uint32_t fixed_info_signature = 0xFEEF04BD;
constexpr std::uint32_t fixed_info_struct_version = 0x00010000;
constexpr std::uint32_t file_flags_mask = 0x3F;  // VS_FFI_FILEFLAGSMASK
constexpr std::uint32_t file_os_nt_windows32 = 0x00040004;
constexpr std::uint32_t file_type_app = 1;
constexpr std::uint16_t fixed_info_size = 52;

constexpr std::uint16_t language_us_english = 0x0409;
constexpr std::uint16_t code_page_unicode = 0x04B0;

constexpr std::uint16_t value_binary = 0;
constexpr std::uint16_t value_text = 1;

// Every block of a version resource: its length, the length of its value,
// the value's kind, a NUL-terminated UTF-16 key, the value and the child
// blocks, each of the last three starting on a 4-byte boundary. A block's
// length leaves out the padding after it.
struct Block {
  std::u16string key;
  std::vector<std::byte> value;
  std::uint16_t value_length = 0;  // bytes, or UTF-16 units for text
  std::uint16_t type = value_text;
  std::vector<Block> children;
};

// The value length is not derived from the value, so a caller that fills the value later must make
// the two agree; blocks that only hold children keep 0.
Block make_block(std::u16string key, std::uint16_t type, std::uint16_t value_length = 0) {
  Block block;
  block.key = std::move(key);
  block.type = type;
  block.value_length = value_length;
  return block;
}

void append_utf16z(std::vector<std::byte>& out, std::u16string_view text) {
  for (const char16_t unit : text) {
    append_le16(out, static_cast<std::uint16_t>(unit));
  }
  append_le16(out, 0);
}

// Padding goes in before a block, so its own length leaves that out while its parent's length
// includes it. The Translation block has 6 bytes of header, 24 of key, 2 of padding and 4 of
// value: length 36.
void write_block(std::vector<std::byte>& out, const Block& block) {
  pad_to(out, 4);
  const std::size_t start = out.size();
  append_le16(out, 0);  // the length, set below
  append_le16(out, block.value_length);
  append_le16(out, block.type);
  append_utf16z(out, block.key);
  pad_to(out, 4);
  out.insert(out.end(), block.value.begin(), block.value.end());
  for (const Block& child : block.children) {
    write_block(out, child);
  }
  // The cast can cut a length above 65535; build_version_resource then refuses the whole buffer,
  // which is at least as long as each block in it.
  write_le16(out, start, static_cast<std::uint16_t>(out.size() - start));
}

std::uint32_t high_word_pair(const FourPartVersion& version, std::size_t first) {
  return (std::uint32_t{version[first]} << 16) | version[first + 1];
}

// Widens each char to one unit without decoding, so it suits ASCII only.
std::u16string ascii16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

Result<FourPartVersion> parse_four_part_version(std::string_view field, std::string_view text) {
  const auto refused = [&] {
    return fail(ErrorKind::invalid_input, std::string(field) +
                                              " must be 1 to 4 numbers from 0 to 65535 separated by dots, as in "
                                              "1.2.3.4: " +
                                              std::string(text));
  };
  FourPartVersion version{};
  std::size_t part = 0;
  std::size_t at = 0;
  for (;;) {
    // Without a further dot, find gives npos and min turns it into the text's end, which marks the
    // last part.
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view digits = text.substr(at, dot - at);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A fifth part is refused here, before it could be stored past the array. Empty digits cover
    // "", "1..2" and "1."; the end test catches "1a".
    if (part == version.size() || digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value > 0xFFFF) {
      return refused();
    }
    version[part++] = static_cast<std::uint16_t>(value);
    if (dot == text.size()) {
      return version;
    }
    at = dot + 1;
  }
}

std::string format_four_part_version(const FourPartVersion& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
         std::to_string(version[3]);
}

Result<std::vector<std::byte>> build_version_resource(const VersionInfo& info) {
  // The key spells the language and code page in hex and has to match the Translation value below.
  Block table = make_block(u"040904B0", value_text);
  for (const auto& [name, text] : info.strings) {
    PELORUN_TRY_ASSIGN(const std::u16string value, wtf8_to_utf16(text));
    // At most 0x7FFE units pass, so with the NUL the value takes no more than 65534 bytes.
    if (value.size() >= 0x7FFF) {
      return fail(ErrorKind::invalid_input, name + " is too long for a version resource");
    }
    Block string = make_block(ascii16(name), value_text, static_cast<std::uint16_t>(value.size() + 1));
    append_utf16z(string.value, value);
    table.children.push_back(std::move(string));
  }

  Block translation = make_block(u"Translation", value_binary, 4);
  append_le16(translation.value, language_us_english);
  append_le16(translation.value, code_page_unicode);

  Block root = make_block(u"VS_VERSION_INFO", value_binary, fixed_info_size);
  // Thirteen 4-byte fields make up the 52 bytes declared as the value length; their order is the
  // structure's layout.
  for (const std::uint32_t field :
       {fixed_info_signature, fixed_info_struct_version, high_word_pair(info.file_version, 0),
        high_word_pair(info.file_version, 2), high_word_pair(info.product_version, 0),
        high_word_pair(info.product_version, 2), file_flags_mask, std::uint32_t{0}, file_os_nt_windows32,
        file_type_app, std::uint32_t{0}, std::uint32_t{0}, std::uint32_t{0}}) {
    append_le32(root.value, field);
  }
  Block strings = make_block(u"StringFileInfo", value_text);
  strings.children.push_back(std::move(table));
  Block variables = make_block(u"VarFileInfo", value_text);
  variables.children.push_back(std::move(translation));
  root.children.push_back(std::move(strings));
  root.children.push_back(std::move(variables));

  std::vector<std::byte> out;
  write_block(out, root);
  // The root starts at offset 0 and spans the buffer, so this one test covers the nested lengths
  // too.
  if (out.size() > 0xFFFF) {
    return fail(ErrorKind::invalid_input, "The version texts are too long for a version resource");
  }
  return out;
}

}  // namespace pelorun
