/*
 * Lists a tar archive's contents as text, one line per entry, without unpacking anything.
 * list_archive pulls entries through the parallel decoder and TarReader and passes each formatted
 * line to the callback; a read error ends the listing after the lines already delivered.
 * format_list_line assembles the columns from the helpers and takes the entry's kind from the raw
 * path, before escaping.
 */
#include "inspect/listing.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/utf.h"
#include "zstd/parallel_frame_reader.h"

namespace pelorun {

namespace {

char kind_letter(const TarEntry& entry, std::string_view path) {
  switch (entry.type_flag()) {
    case tar_type::hard_link:
      return 'h';
    case tar_type::symbolic_link:
      return 'l';
    case tar_type::character_device:
      return 'c';
    case tar_type::block_device:
      return 'b';
    case tar_type::directory:
      return 'd';
    case tar_type::fifo:
      return 'p';
    default:
      // Old-style headers mark directories by a trailing slash only.
      return !entry.is_ustar() && path.ends_with('/') ? 'd' : '-';
  }
}

// Tests the permission bits from 0400 downwards, so kind 'd' with mode 0755 gives "drwxr-xr-x".
std::string mode_string(char kind, std::uint32_t mode) {
  std::string text(1, kind);
  const char* const letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    text += (mode & (0400u >> i)) != 0 ? letters[i] : '-';
  }
  // The special bits share a column with an execute bit: lower case shows that execute is set too,
  // upper case that it is not. For a plain file, 04755 gives "-rwsr-xr-x" and 04644 gives
  // "-rwSr--r--".
  const auto special = [&](std::size_t at, std::uint32_t bit, char set, char set_without_x) {
    if ((mode & bit) != 0) {
      text[at] = text[at] == 'x' ? set : set_without_x;
    }
  };
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  return text;
}

std::string utc_minutes(std::uint64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  // The day was rounded down, so the remainder is never negative; its seconds are dropped from the
  // text.
  const hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return text;
}

}  // namespace

std::string escape_for_listing(std::string_view name) {
  static constexpr std::string_view c_escapes = "abtnvfr";  // for 7 to 13
  std::string out;
  while (!name.empty()) {
    const Utf8Sequence sequence = decode_utf8_sequence(name, false);
    const char32_t c = sequence.code_point;
    // The range from 0x80 to 0x9F counts as control too: U+0085 is valid UTF-8 but comes out byte
    // by byte as \302\205.
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
    // A literal backslash is doubled so that it cannot be taken for the start of one of the
    // escapes below.
    if (sequence.valid && c == '\\') {
      out += "\\\\";
    } else if (sequence.valid && c >= 7 && c <= 13) {
      out += '\\';
      out += c_escapes[c - 7];
    } else if (sequence.valid && !control) {
      out += name.substr(0, sequence.length);
    } else {
      for (const char byte : name.substr(0, sequence.length)) {
        const auto value = static_cast<unsigned char>(byte);
        out += '\\';
        out += static_cast<char>('0' + (value >> 6));
        out += static_cast<char>('0' + ((value >> 3) & 7));
        out += static_cast<char>('0' + (value & 7));
      }
    }
    name.remove_prefix(sequence.length);
  }
  return out;
}

std::string format_list_line(const TarEntry& entry) {
  // The empty string tells list_archive to skip this entry, as no real line is ever empty.
  if (entry.type_flag() == tar_type::pax_global) {
    return {};
  }
  const std::string raw_path = entry.path_bytes();
  const char kind = kind_letter(entry, raw_path);
  const std::string path = escape_for_listing(raw_path);
  // A mode, uid or gid without a usable value is shown as 0 and does not fail the listing. A
  // missing time becomes 16 question marks, the width of a time with a four-digit year, so the
  // path stays in its column.
  std::string line = mode_string(kind, entry.mode().value_or(0));
  const std::string owner = std::to_string(entry.uid().value_or(0)) + "/" + std::to_string(entry.gid().value_or(0));
  const std::string size = std::to_string(entry.size);
  // GNU tar's layout: owner/group and size together fill at least 19 columns.
  const std::size_t gap = owner.size() + size.size() < 18 ? 18 - owner.size() - size.size() : 0;
  // With owner "0/0" and size "1234" the gap is 11, and 3 + 1 + 11 + 4 makes 19 columns. Longer
  // values widen the line and are not cut.
  line += " " + owner + " " + std::string(gap, ' ') + size;
  line += " " + (entry.mtime() ? utc_minutes(*entry.mtime()) : std::string(16, '?'));
  line += " " + path;
  if (kind == 'l') {
    line += " -> " + escape_for_listing(entry.link_name_bytes().value_or(""));
  } else if (kind == 'h') {
    line += " link to " + escape_for_listing(entry.link_name_bytes().value_or(""));
  }
  return line;
}

Status list_archive(PayloadStream payload, const std::function<void(std::string_view)>& line) {
  PELORUN_TRY_ASSIGN(auto decompressed, ParallelFrameReader::create(payload, 0));
  TarReader reader(*decompressed);
  for (;;) {
    PELORUN_TRY_ASSIGN(const std::optional<TarEntry> entry, reader.next());
    if (!entry) {
      return {};
    }
    if (std::string text = format_list_line(*entry); !text.empty()) {
      line(text);
    }
  }
}

}  // namespace pelorun
