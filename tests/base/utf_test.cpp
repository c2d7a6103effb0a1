/*
 * Checks conversion between UTF-8, WTF-8 and UTF-16 for text that may be malformed. The lossy
 * functions put U+FFFD in place of bad bytes, while the WTF-8 pair carries unpaired surrogates
 * through unchanged and refuses bytes that encode nothing. A Windows-only test covers widen_lossy,
 * which joins the two behaviours.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

namespace pelorun {
namespace {

// How many U+FFFD come out depends on how far a sequence was good. E2 82 is a proper start that
// breaks off, so it gives one. ED A0 goes wrong at its second byte, so ED, A0 and 80 are replaced
// one by one and give three.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"ascii", "plain/path.txt", "plain/path.txt"},
      {"valid multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated three-byte sequence", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"overlong encoding", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate is invalid UTF-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1 byte", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
    // Validity is derived from the row itself: input is valid exactly when the lossy conversion
    // leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(Wtf8, RoundTripsUtf16IncludingUnpairedSurrogates) {
  const std::u16string cases[] = {
      u"",
      u"C:\\Users\\\u00e9l\u00e8ve\\AppData",
      u"\U0001F600 emoji",
      std::u16string{u'a', char16_t{0xD800}, u'b'},   // lone leading surrogate
      std::u16string{char16_t{0xDC00}, u'x'},         // lone trailing surrogate
      std::u16string{char16_t{0xDC00}, char16_t{0xD800}},  // reversed pair stays two units
  };
  for (const auto& text : cases) {
    const std::string wtf8 = utf16_to_wtf8(text);
    auto back = wtf8_to_utf16(wtf8);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
  }
  // The round trip alone would also pass with some other private encoding, so the bytes of one
  // surrogate are pinned: the three-byte pattern applied to D800.
  EXPECT_EQ(utf16_to_wtf8(std::u16string{char16_t{0xD800}}), "\xED\xA0\x80");
}

TEST(Wtf8, RejectsBytesThatAreNoText) {
  // In order: a byte that starts no sequence, a sequence cut off after its first byte, and an
  // overlong NUL.
  for (const std::string bad : {"\xFF", "a\xC3", "\xC0\x80"}) {
    EXPECT_FALSE(wtf8_to_utf16(bad).has_value());
  }
}

#ifdef _WIN32
// The choice is made for the whole string. With valid WTF-8 alone a surrogate survives as its
// unit; one invalid byte anywhere sends all of the text through the lossy way, so FF gives one
// U+FFFD and ED A0 80 three more, four in all.
TEST(WidenLossy, KeepsWhatWidenTakesAndReplacesTheRest) {
  const struct {
    const char* name;
    std::string input;
    std::wstring expected;
  } cases[] = {
      {"ascii", "Installer", L"Installer"},
      {"multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", L"caf\u00e9 \U0001F600"},
      {"WTF-8 surrogate kept as the unit", "a\xED\xA0\x80", std::wstring{L'a', wchar_t{0xD800}}},
      {"invalid byte replaced", "a\xFF" "b", L"a\uFFFD" L"b"},
      {"invalid byte with a surrogate: both replaced", "\xFF\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"NUL carried", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widen_lossy(c.input), c.expected) << c.name;
  }
}
#endif

}  // namespace
}  // namespace pelorun
