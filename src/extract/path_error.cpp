/*
 * Builds errors that name the path they occurred at. quote_path takes one sequence at a time off
 * the front of the path with decode_wtf8, then copies it or writes a named, code point or byte
 * escape in its place. path_error appends the quoted path to the cause's text and keeps the cause
 * inside the new error.
 */
#include "extract/path_error.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace pelorun {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange unprintable_ranges[] = {
#include "extract/unprintable_ranges.inc"
};

// upper_bound finds the first range that starts above c, so only the range before it can contain
// c. This needs the table sorted and free of overlaps.
bool is_printable(char32_t c) {
  const auto after = std::upper_bound(std::begin(unprintable_ranges), std::end(unprintable_ranges), c,
                                      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after == std::begin(unprintable_ranges) || std::prev(after)->last < c;
}

// One decoded sequence: a character (surrogates included, as WTF-8 carries
// them), or the length of an invalid sequence's maximal prefix.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Needs non-empty text. The returned length is at least 1 even for invalid input, so a loop that
// removes that many bytes always advances.
Decoded decode_wtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  // These bounds apply to the second byte only: E0 and F0 raise the lower one to refuse overlong
  // forms, and F4 cuts the upper one to stay within U+10FFFF. ED gets no such limit, which lets
  // surrogates through.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    low = lead == 0xE0 ? 0xA0 : 0x80;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      return {0, i, false};
    }
    const std::uint8_t next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
      // Bytes E2 82 41 stop here at i = 2: two bytes are reported as invalid, and 41 is then
      // decoded afresh as 'A'.
      return {0, i, false};
    }
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

void append_hex(std::string& out, std::uint32_t value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are produced lowest first and written out in reverse. Eight places hold any 32-bit
  // value, and the do loop gives zero its one digit.
  char buffer[8];
  std::size_t count = 0;
  do {
    buffer[count++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) {
    out += buffer[--count];
  }
}

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  append_hex(out, static_cast<std::uint32_t>(c), false);
  out += '}';
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  while (!path.empty()) {
    const Decoded decoded = decode_wtf8(path);
    if (!decoded.valid) {
      // Bytes that are not even WTF-8 (only possible on POSIX) as \xNN each.
      for (std::size_t i = 0; i < decoded.length; ++i) {
        out += "\\x";
        // append_hex writes no leading zero, so a byte such as 0x0A needs one here to keep two
        // digits.
        if (static_cast<std::uint8_t>(path[i]) < 0x10) {
          out += '0';
        }
        append_hex(out, static_cast<std::uint8_t>(path[i]), true);
      }
      path.remove_prefix(decoded.length);
      continue;
    }
    const char32_t c = decoded.code_point;
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // Unpaired surrogates (category Cs) are unprintable too.
        if (is_printable(c)) {
          out.append(path.substr(0, decoded.length));
        } else {
          append_unicode_escape(out, c);
        }
    }
    path.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

Error path_error(std::string_view path, Error cause) {
  std::string text = cause.text() + " at path " + quote_path(path);
  // Text and kind are read out before the cause is moved into the new error.
  const ErrorKind kind = cause.kind();
  return Error(kind, std::move(text), std::move(cause));
}

}  // namespace pelorun
