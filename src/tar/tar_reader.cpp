#include "tar/tar_reader.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/utf.h"

namespace pelorun {

namespace {

using Block = std::array<std::byte, tar_block_size>;

// A field's text up to its first NUL.
std::string_view cut_at_nul(std::string_view text) {
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

Error format_error(std::string text) {
  return Error(ErrorKind::invalid_data, std::move(text));
}

Error end_error(std::string text) {
  return Error(ErrorKind::unexpected_end_of_data, std::move(text));
}

// Unicode White_Space, as the numeric fields are trimmed; the text is valid
// UTF-8 by then, so whole encodings can be matched at either end.
constexpr std::string_view unicode_spaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trim_spaces(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const std::string_view space : unicode_spaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Digits in `base` with one optional leading '+'; empty text and overflow
// are refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c >= static_cast<char>('0' + base)) {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / base) {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

Result<std::uint64_t> parse_octal(std::string_view raw) {
  const std::string_view text = cut_at_nul(raw);
  if (!is_valid_utf8(text)) {
    // Trimmed once repaired, as spaces can only be matched in valid text.
    return fail(format_error("numeric field did not have utf-8 text: " + std::string(trim_spaces(utf8_lossy(text)))));
  }
  const std::string_view trimmed = trim_spaces(text);
  const std::optional<std::uint64_t> value = parse_unsigned(trimmed, 8);
  if (!value) {
    return fail(format_error("numeric field was not a number: " + std::string(trimmed)));
  }
  return *value;
}

// Octal text, or big-endian binary when the first byte has its high bit
// set: an 8-byte field keeps the first byte's low 7 bits, a longer one only
// its last 8 bytes.
Result<std::uint64_t> parse_number(std::string_view raw) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
  if ((byte(0) & 0x80) == 0) {
    return parse_octal(raw);
  }
  std::uint64_t value = 0;
  std::size_t first = 1;
  if (raw.size() == 8) {
    value = byte(0) & 0x7F;
  } else {
    first = raw.size() - 8;
  }
  for (std::size_t i = first; i < raw.size(); ++i) {
    value = (value << 8) | byte(i);
  }
  return value;
}

// A numeric field of a header already read, for the fields the reader itself
// does not need: nothing when it cannot be read.
std::optional<std::uint64_t> optional_number(std::span<const std::byte> header, TarField field) {
  const Result<std::uint64_t> value = parse_number(field_view(header, field));
  if (!value) {
    return std::nullopt;
  }
  return *value;
}

// Reads numeric fields in a row and keeps the first failure, with its
// context, so that decoding reads straight.
class NumberParser {
 public:
  std::uint64_t number(std::string_view raw, std::string_view context) {
    if (error_) {
      return 0;
    }
    Result<std::uint64_t> value = parse_number(raw);
    if (!value) {
      error_ = format_error(value.error().text() + std::string(context));
      return 0;
    }
    return *value;
  }

  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  std::optional<Error> error_;
};

struct PaxRecord {
  std::string_view key;
  std::string_view value;
};

// One record "LEN KEY=VALUE" (newline already cut off). LEN counts the whole
// record with its newline; anything else is malformed.
std::optional<PaxRecord> parse_pax_record(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> length = parse_unsigned(line.substr(0, space), 10);
  if (!length || *length != line.size() + 1) {
    return std::nullopt;
  }
  const std::string_view key_value = line.substr(space + 1);
  const std::size_t equals = key_value.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  return PaxRecord{key_value.substr(0, equals), key_value.substr(equals + 1)};
}

// The value of the first well-formed record with `key`. The records are the
// data split at newlines up to the first empty line; malformed ones are
// passed over.
std::optional<std::string_view> find_pax_value(std::string_view records, std::string_view key) {
  while (true) {
    const std::size_t newline = records.find('\n');
    const std::string_view line = records.substr(0, newline);
    if (line.empty()) {
      return std::nullopt;
    }
    if (const std::optional<PaxRecord> record = parse_pax_record(line); record && record->key == key) {
      return record->value;
    }
    if (newline == std::string_view::npos) {
      return std::nullopt;
    }
    records.remove_prefix(newline + 1);
  }
}

std::optional<std::uint64_t> pax_size(std::string_view records) {
  const std::optional<std::string_view> value = find_pax_value(records, "size");
  if (!value) {
    return std::nullopt;
  }
  return parse_unsigned(*value, 10);
}

std::string path_lossy(const TarEntry& entry) {
  return utf8_lossy(entry.header_path_bytes());
}

// The text of a GNU long name or link name: one trailing NUL is dropped.
std::string without_trailing_nul(const std::string& text) {
  if (!text.empty() && text.back() == '\0') {
    return text.substr(0, text.size() - 1);
  }
  return text;
}

// A metadata entry's data is held in memory until the entry it describes has
// been unpacked, so its declared size is refused before anything is read.
Status check_held_size(const TarEntry& entry, std::string_view what) {
  if (entry.size > max_held_entry_size) {
    return fail(format_error(std::string(what) + " entry of " + std::to_string(entry.size) +
                             " bytes exceeds the limit of " + std::to_string(max_held_entry_size) + " bytes"));
  }
  return {};
}

}  // namespace

bool TarEntry::is_ustar() const noexcept {
  return field_view(header, tar_field::magic) == ustar_magic && field_view(header, tar_field::version) == ustar_version;
}

bool TarEntry::is_gnu() const noexcept {
  return field_view(header, tar_field::magic) == gnu_magic && field_view(header, tar_field::version) == gnu_version;
}

std::string TarEntry::header_path_bytes() const {
  const std::string_view name = cut_at_nul(field_view(header, tar_field::name));
  if (is_ustar()) {
    const std::string_view prefix = cut_at_nul(field_view(header, tar_field::prefix));
    if (!prefix.empty()) {
      std::string path(prefix);
      path += '/';
      path += name;
      return path;
    }
  }
  return std::string(name);
}

std::string TarEntry::path_bytes() const {
  if (long_name) {
    return without_trailing_nul(*long_name);
  }
  if (pax_records) {
    if (const std::optional<std::string_view> path = find_pax_value(*pax_records, "path")) {
      return std::string(*path);
    }
  }
  return header_path_bytes();
}

std::optional<std::string> TarEntry::link_name_bytes() const {
  if (long_link_name) {
    return without_trailing_nul(*long_link_name);
  }
  if (pax_records) {
    if (const std::optional<std::string_view> link = find_pax_value(*pax_records, "linkpath")) {
      return std::string(*link);
    }
  }
  const std::string_view link = cut_at_nul(field_view(header, tar_field::link_name));
  if (link.empty()) {
    return std::nullopt;
  }
  return std::string(link);
}

std::optional<std::uint32_t> TarEntry::mode() const {
  const std::optional<std::uint64_t> mode = optional_number(header, tar_field::mode);
  if (!mode) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*mode);
}

std::optional<std::uint64_t> TarEntry::mtime() const { return optional_number(header, tar_field::mtime); }

std::optional<std::uint64_t> TarEntry::uid() const { return optional_number(header, tar_field::uid); }

std::optional<std::uint64_t> TarEntry::gid() const { return optional_number(header, tar_field::gid); }

Result<std::optional<TarEntry>> TarReader::next() {
  if (done_) {
    return std::nullopt;
  }
  data_end_ = position_;
  Result<std::optional<TarEntry>> entry = read_entry();
  if (!entry || !*entry) {
    // Nothing after the end or an error is read.
    done_ = true;
    data_end_ = position_;
  }
  return entry;
}

Result<std::size_t> TarReader::read_data(std::span<std::byte> buffer) {
  const std::uint64_t left = data_end_ - std::min(data_end_, position_);
  if (left < buffer.size()) {
    buffer = buffer.first(static_cast<std::size_t>(left));
  }
  if (buffer.empty()) {
    return 0;
  }
  PELORUN_TRY_ASSIGN(const std::size_t count, source_.read(buffer));
  position_ += count;
  return count;
}

// Reads GNU long names and pax headers and folds them into the entry that
// follows them.
Result<std::optional<TarEntry>> TarReader::read_entry() {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link_name;
  std::optional<std::string> pax_records;
  while (true) {
    PELORUN_TRY_ASSIGN(std::optional<TarEntry> entry, read_header(pax_records));
    if (!entry) {
      if (long_name || long_link_name || pax_records) {
        return fail(end_error("members found describing a future member but no future member found"));
      }
      return std::nullopt;
    }
    // Only ustar and GNU headers carry these types; in an old header they
    // are ordinary entries.
    const bool recognized = entry->is_ustar() || entry->is_gnu();
    const char type = entry->type_flag();
    if (recognized && (type == tar_type::gnu_long_name || type == tar_type::gnu_long_link)) {
      const bool is_name = type == tar_type::gnu_long_name;
      std::optional<std::string>& slot = is_name ? long_name : long_link_name;
      if (slot) {
        return fail(format_error("two long name entries describing the same member"));
      }
      PELORUN_TRY(check_held_size(*entry, is_name ? "long name" : "long link name"));
      PELORUN_TRY_ASSIGN(slot, read_whole_data());
      continue;
    }
    if (recognized && type == tar_type::pax_local) {
      if (pax_records) {
        return fail(format_error("two pax extensions entries describing the same member"));
      }
      PELORUN_TRY(check_held_size(*entry, "pax extensions"));
      PELORUN_TRY_ASSIGN(pax_records, read_whole_data());
      continue;
    }
    entry->long_name = std::move(long_name);
    entry->long_link_name = std::move(long_link_name);
    entry->pax_records = std::move(pax_records);
    if (type == tar_type::gnu_sparse) {
      PELORUN_TRY(read_sparse_map(*entry));
    }
    return entry;
  }
}

// One header block and the entry it starts: nothing at the end of the
// archive, which is where the data ends before a header or at an all-zero
// header block.
Result<std::optional<TarEntry>> TarReader::read_header(const std::optional<std::string>& pax_records) {
  PELORUN_TRY(skip_to(next_header_));
  TarEntry entry;
  PELORUN_TRY_ASSIGN(const bool filled, read_block(entry.header, "failed to read entire block"));
  if (!filled) {
    return std::nullopt;
  }
  if (std::all_of(entry.header.begin(), entry.header.end(), [](std::byte b) { return b == std::byte{0}; })) {
    return std::nullopt;
  }

  NumberParser parser;
  const std::uint64_t checksum =
      parser.number(field_view(entry.header, tar_field::checksum), " when getting cksum for " + path_lossy(entry));
  if (parser.error()) {
    return fail(*parser.error());
  }
  if (checksum != tar_header_checksum(entry.header)) {
    return fail(format_error("archive header checksum mismatch"));
  }

  std::uint64_t size =
      parser.number(field_view(entry.header, tar_field::size), " when getting size for " + path_lossy(entry));
  if (parser.error()) {
    return fail(*parser.error());
  }
  if (size == 0 && pax_records) {
    size = pax_size(*pax_records).value_or(0);
  }
  constexpr std::uint64_t block_mask = tar_block_size - 1;
  if (size > UINT64_MAX - block_mask || position_ > UINT64_MAX - ((size + block_mask) & ~block_mask)) {
    return fail(format_error("size overflow"));
  }
  next_header_ = position_ + ((size + block_mask) & ~block_mask);
  data_end_ = position_ + size;
  entry.size = size;
  entry.chunks.push_back({.hole = false, .length = size});
  return entry;
}

// Turns a GNU sparse entry's map (in its header and the extension blocks
// after it) into chunks, checking it against the stored and full sizes.
Status TarReader::read_sparse_map(TarEntry& entry) {
  if (!entry.is_gnu()) {
    return fail(format_error("sparse entry type listed but not GNU header"));
  }
  const std::uint64_t stored = entry.size;
  std::uint64_t remaining = stored;
  std::uint64_t current = 0;
  entry.chunks.clear();

  const auto add_descriptors = [&](std::string_view map) -> Status {
    for (std::size_t at = 0; at < map.size(); at += tar_field::sparse_descriptor_size) {
      const std::string_view descriptor = map.substr(at, tar_field::sparse_descriptor_size);
      const std::string_view offset_field = descriptor.substr(tar_field::sparse_offset.offset, tar_field::sparse_offset.length);
      const std::string_view length_field = descriptor.substr(tar_field::sparse_length.offset, tar_field::sparse_length.length);
      if (offset_field[0] == '\0' || length_field[0] == '\0') {
        continue;
      }
      NumberParser parser;
      const std::uint64_t offset = parser.number(offset_field, " when getting offset from sparse header");
      const std::uint64_t length = parser.number(length_field, " when getting length from sparse header");
      if (parser.error()) {
        return fail(*parser.error());
      }
      if (length != 0 && (stored - remaining) % tar_block_size != 0) {
        return fail(format_error("previous block in sparse file was not aligned to 512-byte boundary"));
      }
      if (offset < current) {
        return fail(format_error("out of order or overlapping sparse blocks"));
      }
      if (offset > current) {
        entry.chunks.push_back({.hole = true, .length = offset - current});
      }
      if (length > UINT64_MAX - offset) {
        return fail(format_error("more bytes listed in sparse file than u64 can hold"));
      }
      current = offset + length;
      if (length > remaining) {
        return fail(format_error("sparse file consumed more data than the header listed"));
      }
      remaining -= length;
      if (length != 0) {
        entry.chunks.push_back({.hole = false, .length = length});
      }
    }
    return {};
  };

  PELORUN_TRY(add_descriptors(field_view(entry.header, tar_field::sparse)));
  // GNU tar writes 1 for "another extension block follows"; any other value
  // ends the map.
  bool extended = field_view(entry.header, tar_field::is_extended)[0] == '\1';
  while (extended) {
    Block extension{};
    PELORUN_TRY_ASSIGN(const bool filled, read_block(extension, "failed to read extension"));
    if (!filled) {
      return fail(end_error("failed to read extension"));
    }
    // The extension blocks stand between the header and the data.
    if (next_header_ > UINT64_MAX - tar_block_size) {
      return fail(format_error("size overflow"));
    }
    next_header_ += tar_block_size;
    data_end_ += tar_block_size;
    PELORUN_TRY(add_descriptors(field_view(extension, tar_field::extension_sparse)));
    extended = field_view(extension, tar_field::extension_is_extended)[0] == '\1';
  }

  NumberParser parser;
  const std::uint64_t real_size =
      parser.number(field_view(entry.header, tar_field::real_size), " when getting real_size for " + path_lossy(entry));
  if (parser.error()) {
    return fail(*parser.error());
  }
  if (current != real_size) {
    return fail(format_error("mismatch in sparse file chunks and size in header"));
  }
  entry.size = current;
  if (remaining > 0) {
    return fail(format_error("mismatch in sparse file chunks and entry size in header"));
  }
  return {};
}

// The data of a metadata entry, as far as the stream has it. It grows by
// what arrives, never by the declared size, which is not trusted.
Result<std::string> TarReader::read_whole_data() {
  std::string data;
  std::array<std::byte, 32 * 1024> scratch;
  try {
    while (true) {
      PELORUN_TRY_ASSIGN(const std::size_t count, read_data(scratch));
      if (count == 0) {
        return data;
      }
      data.append(reinterpret_cast<const char*>(scratch.data()), count);
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::out_of_memory, "out of memory while reading an archive entry");
  }
}

// Reads a whole block. False when the data ends before its first byte;
// `cut_text` when it ends inside it.
Result<bool> TarReader::read_block(std::span<std::byte, tar_block_size> block, std::string_view cut_text) {
  std::size_t filled = 0;
  while (filled < block.size()) {
    PELORUN_TRY_ASSIGN(const std::size_t count, source_.read(block.subspan(filled)));
    if (count == 0) {
      if (filled == 0) {
        return false;
      }
      return fail(end_error(std::string(cut_text)));
    }
    filled += count;
    position_ += count;
  }
  return true;
}

// Reads and drops bytes up to `target`; never seeks.
Status TarReader::skip_to(std::uint64_t target) {
  std::array<std::byte, 32 * 1024> scratch;
  while (position_ < target) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(target - position_, scratch.size()));
    PELORUN_TRY_ASSIGN(const std::size_t count, source_.read(std::span(scratch).first(step)));
    if (count == 0) {
      return fail(end_error("unexpected EOF during skip"));
    }
    position_ += count;
  }
  return {};
}

}  // namespace pelorun
