#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

// Text is UTF-8 inside the program. Paths that came from Windows may hold
// unpaired UTF-16 surrogates; they travel as WTF-8 (the surrogate encoded as
// if it were a character), so a round trip through UTF-8 never loses a name.

// One sequence at the start of a text: a character, or for an invalid
// sequence the length of its maximal prefix (at least 1).
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the sequence at the start of the non-empty `text`. With
// `allow_surrogates`, an encoded surrogate (WTF-8) counts as valid.
[[nodiscard]] Utf8Sequence decode_utf8_sequence(std::string_view text, bool allow_surrogates);

void append_utf8(std::string& out, char32_t code_point);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Replaces each maximal invalid subsequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

// Fails with invalid_data on bytes that are neither UTF-8 nor WTF-8.
[[nodiscard]] Result<std::u16string> wtf8_to_utf16(std::string_view text);
[[nodiscard]] std::string utf16_to_wtf8(std::u16string_view text);

#ifdef _WIN32
// The conversions at the Win32 boundary, where wchar_t is a UTF-16 unit.
[[nodiscard]] Result<std::wstring> widen(std::string_view text);
[[nodiscard]] std::string utf16_to_wtf8(std::wstring_view text);

// For display texts only (dialogs, window captions, console lines), never for
// a path or anything else handed back to the system: the text as widen gives
// it, or, when it is not UTF-8 or WTF-8, with each maximal invalid sequence
// shown as U+FFFD. Never fails.
[[nodiscard]] std::wstring widen_lossy(std::string_view text);
#endif

}  // namespace pelorun
