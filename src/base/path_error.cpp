/*
 * Builds the texts of errors about paths. quote_path decodes the path one sequence at a time, and
 * is_printable decides which characters may appear as they are. One path_error overload quotes the
 * path and wraps the cause, the other puts the plain path into a reworded copy of the reason.
 */
#include "base/path_error.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf.h"

namespace pelorun {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The ranges must be sorted and must not overlap, because is_printable searches them by bisection.
constexpr CodePointRange unprintable_ranges[] = {
#include "base/unprintable_ranges.inc"
};

// Digits come out lowest first, so they are buffered and written backwards: 0x1F gives 'F', '1',
// then "1F". Eight places hold any 32-bit value, and zero still writes one digit.
void append_hex(std::string& out, std::uint32_t value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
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

bool is_printable(char32_t c) {
  // Finds the first range that starts after `c`; only the range before it can contain `c`, so
  // comparing that one's end is enough.
  const auto after = std::upper_bound(std::begin(unprintable_ranges), std::end(unprintable_ranges), c,
                                      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after == std::begin(unprintable_ranges) || std::prev(after)->last < c;
}

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  while (!path.empty()) {
    // Surrogates are accepted: WTF-8 carries the unpaired ones of Windows names.
    const Utf8Sequence decoded = decode_utf8_sequence(path, true);
    if (!decoded.valid) {
      // Bytes that are not even WTF-8 (only possible on POSIX) as \xNN each.
      for (std::size_t i = 0; i < decoded.length; ++i) {
        out += "\\x";
        if (static_cast<std::uint8_t>(path[i]) < 0x10) {
          out += '0';
        }
        append_hex(out, static_cast<std::uint8_t>(path[i]), true);
      }
      // The decoder reports a length of at least 1, so the loop always advances.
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
          // The original bytes are copied, so no re-encoding is needed.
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
  // Read before the call, since `cause` is moved from in the same argument list.
  const ErrorKind kind = cause.kind();
  return Error(kind, std::move(text), std::move(cause));
}

Error path_error(std::string_view action, std::string_view path, const Error& reason) {
  return reason.with_text(std::string(action) + " " + std::string(path) + ": " + reason.text());
}

}  // namespace pelorun
