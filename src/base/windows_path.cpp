#include "base/windows_path.h"

#include "base/utf.h"

namespace pelorun {

namespace {

// Whether `c` lies from `first` to `last`, both included.
constexpr bool in_range(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// In a block laid out in pairs, an upper-case letter followed by its
// lower-case one, the upper-case letter of `c`'s pair. Pairs start at even
// code points or, where `odd_first`, at odd ones.
constexpr char32_t upper_of_pair(char32_t c, bool odd_first) {
  const bool second = ((c & 1) != 0) != odd_first;
  return second ? c - 1 : c;
}

char32_t upper_case(char32_t c) {
  if (c >= U'a' && c <= U'z') {
    return c - 0x20;
  }
  if (c < 0xE0) {
    return c;
  }
  if (c <= 0xFE) {
    return c == 0xF7 ? c : c - 0x20;  // U+00F7 is the division sign
  }
  if (c == 0xFF) {
    return 0x178;
  }
  // Latin Extended-A: mostly pairs; U+0130, U+0131, U+0138, U+0149 and
  // U+017F have no simple partner here.
  if (in_range(c, 0x100, 0x12F) || in_range(c, 0x132, 0x137) || in_range(c, 0x14A, 0x177)) {
    return upper_of_pair(c, false);
  }
  if (in_range(c, 0x139, 0x148) || in_range(c, 0x179, 0x17E)) {
    return upper_of_pair(c, true);
  }
  // Greek.
  if (c == 0x3AC) {
    return 0x386;
  }
  if (c >= 0x3AD && c <= 0x3AF) {
    return c - 0x25;
  }
  if (c == 0x3C2) {
    return 0x3A3;  // final sigma
  }
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) {
    return c - 0x20;
  }
  if (c == 0x3CC) {
    return 0x38C;
  }
  if (c == 0x3CD || c == 0x3CE) {
    return c - 0x3F;
  }
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) {
    return c - 0x20;
  }
  if (c >= 0x450 && c <= 0x45F) {
    return c - 0x50;
  }
  if (in_range(c, 0x460, 0x481) || in_range(c, 0x48A, 0x4BF) || in_range(c, 0x4D0, 0x52F)) {
    return upper_of_pair(c, false);
  }
  if (in_range(c, 0x4C1, 0x4CE)) {
    return upper_of_pair(c, true);
  }
  if (c == 0x4CF) {
    return 0x4C0;
  }
  // Full-width Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) {
    return c - 0x20;
  }
  return c;
}

}  // namespace

WindowsNameFault windows_name_fault(std::string_view name) {
  std::size_t units = 0;
  bool control = false;
  for (std::string_view rest = name; !rest.empty();) {
    const Utf8Sequence sequence = decode_utf8_sequence(rest, true);
    const char32_t c = sequence.code_point;
    if (sequence.valid && c < 0x80 && std::string_view(":<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return WindowsNameFault::reserved_character;
    }
    control = control || (sequence.valid && c < 0x20);
    units += sequence.valid ? (c > 0xFFFF ? 2 : 1) : sequence.length;
    rest.remove_prefix(sequence.length);
  }
  if (control) {
    return WindowsNameFault::control_character;
  }
  return units > max_windows_name_units ? WindowsNameFault::too_long : WindowsNameFault::none;
}

std::string fold_windows_case(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = decode_utf8_sequence(text, true);
    if (sequence.valid) {
      append_utf8(folded, upper_case(sequence.code_point));
    } else {
      folded.append(text.substr(0, sequence.length));
    }
    text.remove_prefix(sequence.length);
  }
  return folded;
}

}  // namespace pelorun
