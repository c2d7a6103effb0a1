/*
 * Converts between UTF-8, WTF-8 and UTF-16. decode_utf8_sequence does the checking for every
 * function that reads UTF-8: each takes one sequence, handles it as valid or invalid, and drops
 * its length from the front of the text. append_utf8 is the encoder behind utf16_to_wtf8. The
 * Windows functions at the end adapt these conversions to wchar_t.
 */
#include "base/utf.h"

#include <cstdint>
#include <utility>

namespace pelorun {

Utf8Sequence decode_utf8_sequence(std::string_view text, bool allow_surrogates) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  // The allowed range of the second byte, narrowed below for some lead bytes; later bytes may be
  // anything from 0x80 to 0xBF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // After 0xE0 a lower second byte would be an overlong form; after 0xED one above 0x9F would
    // encode a surrogate, D800 to DFFF.
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED && !allow_surrogates) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    // After 0xF0 the bound rejects overlong forms, after 0xF4 values above U+10FFFF.
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      // The text ends inside the sequence: the bytes accepted so far form the invalid prefix.
      return {0xFFFD, i, false};
    }
    const std::uint8_t next = byte(i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) {
      // The offending byte is not counted, since it may start a sequence of its own.
      return {0xFFFD, i, false};
    }
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

// Does not check `c`: a surrogate gets its three-byte form, which utf16_to_wtf8 relies on.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence decoded = decode_utf8_sequence(text, false);
    if (!decoded.valid) {
      return false;
    }
    text.remove_prefix(decoded.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence decoded = decode_utf8_sequence(text, false);
    if (decoded.valid) {
      out.append(text.substr(0, decoded.length));
    } else {
      // One mark per invalid prefix: an encoded surrogate ED A0 80 gives three, because ED, A0 and
      // 80 each fail alone.
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

Result<std::u16string> wtf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence decoded = decode_utf8_sequence(text, true);
    if (!decoded.valid) {
      return fail(ErrorKind::invalid_data, "invalid UTF-8 in text");
    }
    const char32_t c = decoded.code_point;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // Only a high surrogate directly followed by a low one is a pair; the bounds check covers a
    // high one at the end.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else {
      append_utf8(out, unit);  // a lone surrogate becomes its WTF-8 form
    }
  }
  return out;
}

#ifdef _WIN32
Result<std::wstring> widen(std::string_view text) {
  PELORUN_TRY_ASSIGN(std::u16string wide, wtf8_to_utf16(text));
  return std::wstring(wide.begin(), wide.end());
}

std::string utf16_to_wtf8(std::wstring_view text) {
  return utf16_to_wtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring widen_lossy(std::string_view text) {
  // Text that is already UTF-8 or WTF-8 ends here, with its unpaired surrogates kept.
  if (auto wide = widen(text)) {
    return std::move(*wide);
  }
  // utf8_lossy leaves valid UTF-8 only, which widen always takes.
  return widen(utf8_lossy(text)).value_or(std::wstring());
}
#endif

}  // namespace pelorun
