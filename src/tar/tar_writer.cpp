#include "tar/tar_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "tar/tar_format.h"

namespace pelorun {

namespace {

// The largest value an octal field of `width` bytes holds: width - 1 digits
// and a terminating NUL.
constexpr std::uint64_t max_octal(std::size_t width) { return (std::uint64_t{1} << (3 * (width - 1))) - 1; }

// Header name of pax extended header blocks; fixed so archives are reproducible.
constexpr std::string_view pax_header_name = "././@PaxHeader";

using Block = std::array<std::byte, tar_block_size>;

void put_text(Block& block, TarField field, std::string_view text) {
  if (text.empty()) {
    return;
  }
  std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.length));
}

void put_octal(Block& block, TarField field, std::uint64_t value) {
  // Callers keep value <= max_octal(field.length).
  std::string digits(field.length - 1, '0');
  for (std::size_t i = digits.size(); i > 0 && value != 0; --i) {
    digits[i - 1] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  put_text(block, field, digits);  // the last byte stays NUL
}

void put_checksum(Block& block) {
  std::uint64_t sum = tar_header_checksum(block);
  // Six octal digits, a NUL and a space, as POSIX writers do.
  std::string digits = "000000";
  for (std::size_t i = digits.size(); i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  put_text(block, tar_field::checksum, digits);
  block[tar_field::checksum.offset + 6] = std::byte{0};
  block[tar_field::checksum.offset + 7] = std::byte{' '};
}

Block make_block(std::string_view name, char type, std::uint32_t mode, std::uint64_t size,
                 std::uint64_t mtime, std::string_view link_name) {
  Block block{};
  // A name that needs no prefix goes into the name field whole; longer ones
  // were split by the caller (see split_ustar_path).
  put_text(block, tar_field::name, name);
  put_octal(block, tar_field::mode, mode);
  put_octal(block, tar_field::uid, 0);
  put_octal(block, tar_field::gid, 0);
  put_octal(block, tar_field::size, size);
  put_octal(block, tar_field::mtime, mtime);
  block[tar_field::type_flag.offset] = static_cast<std::byte>(type);
  put_text(block, tar_field::link_name, link_name);
  put_text(block, tar_field::magic, ustar_magic);
  put_text(block, tar_field::version, ustar_version);
  put_octal(block, tar_field::dev_major, 0);
  put_octal(block, tar_field::dev_minor, 0);
  return block;
}

bool is_plain_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

struct UstarPath {
  std::string_view prefix;
  std::string_view name;
};

// Splits a path into the ustar prefix and name fields at a '/', or nothing
// when it does not fit. The longest possible name is kept.
std::optional<UstarPath> split_ustar_path(std::string_view path) {
  if (path.size() <= tar_field::name.length) {
    return UstarPath{{}, path};
  }
  if (path.size() > tar_field::prefix.length + 1 + tar_field::name.length) {
    return std::nullopt;
  }
  // The name is path[i + 1, end): at most 100 bytes, at least one; the
  // prefix path[0, i) at most 155.
  const std::size_t first = path.size() - tar_field::name.length - 1;
  const std::size_t last = std::min(tar_field::prefix.length, path.size() - 2);
  for (std::size_t i = first; i <= last; ++i) {
    if (path[i] == '/') {
      return UstarPath{path.substr(0, i), path.substr(i + 1)};
    }
  }
  return std::nullopt;
}

// A stand-in for the ustar fields when the real text travels in a pax
// record: printable ASCII only, cut to `width`, with no "." or ".." component
// that the cut could have produced.
std::string ascii_stand_in(std::string_view text, std::size_t width) {
  std::string result;
  for (char c : text.substr(0, width)) {
    result.push_back(c >= 0x20 && c <= 0x7E ? c : '_');
  }
  std::string cleaned;
  std::size_t start = 0;
  while (start <= result.size()) {
    std::size_t end = result.find('/', start);
    if (end == std::string::npos) {
      end = result.size();
    }
    const std::string_view component(result.data() + start, end - start);
    cleaned += (component == "." || component == "..") ? std::string(component.size(), '_')
                                                        : std::string(component);
    if (end < result.size()) {
      cleaned.push_back('/');
    }
    start = end + 1;
  }
  return cleaned;
}

// One pax record: "{length} {key}={value}\n", the length counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) {
    length = std::to_string(length).size() + rest;
  }
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

void append_block(std::vector<std::byte>& out, const Block& block) {
  out.insert(out.end(), block.begin(), block.end());
}

}  // namespace

std::size_t tar_padding(std::uint64_t size) {
  return static_cast<std::size_t>((tar_block_size - size % tar_block_size) % tar_block_size);
}

std::vector<std::byte> encode_tar_header(const TarHeader& header) {
  const std::uint64_t max_time = max_octal(tar_field::mtime.length);
  const std::uint64_t mtime = header.mtime < 0 ? 0 : std::min<std::uint64_t>(header.mtime, max_time);

  std::string records;
  std::optional<UstarPath> ustar_path;
  std::string path_stand_in;
  if (is_plain_ascii(header.path)) {
    ustar_path = split_ustar_path(header.path);
  }
  if (!ustar_path) {
    records += pax_record("path", header.path);
    path_stand_in = ascii_stand_in(header.path, tar_field::name.length);
    ustar_path = UstarPath{{}, path_stand_in};
  }
  std::string link_stand_in = header.link_name;
  if (!is_plain_ascii(header.link_name) || header.link_name.size() > tar_field::link_name.length) {
    records += pax_record("linkpath", header.link_name);
    link_stand_in = ascii_stand_in(header.link_name, tar_field::link_name.length);
  }
  std::uint64_t header_size = header.size;
  if (header.size > max_octal(tar_field::size.length)) {
    // Readers take the pax size when the header's size is 0.
    records += pax_record("size", std::to_string(header.size));
    header_size = 0;
  }

  std::vector<std::byte> out;
  if (!records.empty()) {
    Block pax = make_block(pax_header_name, tar_type::pax_local, 0644, records.size(), 0, {});
    put_checksum(pax);
    append_block(out, pax);
    const auto* bytes = reinterpret_cast<const std::byte*>(records.data());
    out.insert(out.end(), bytes, bytes + records.size());
    out.resize(out.size() + tar_padding(records.size()));
  }
  Block block = make_block(ustar_path->name, header.type, header.mode, header_size, mtime, link_stand_in);
  put_text(block, tar_field::prefix, ustar_path->prefix);
  put_checksum(block);
  append_block(out, block);
  return out;
}

}  // namespace pelorun
