/*
 * Checks the reading of Windows paths as plain text: kind and length of the prefix, what a path
 * depends on, splitting into components, the extended-length form, faults in a name, and case
 * folding. Most of it runs on any system, since these functions work on the characters alone.
 * Under _WIN32 the folding is also compared with the system's own comparison, so the portable
 * table cannot drift from it. Several functions are called with both UTF-8 and UTF-16 text and
 * must answer alike.
 */
#include "base/windows_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf.h"

namespace pelorun {
namespace {

TEST(WindowsPathPrefix, NamesTheKindAndLengthOfEachStart) {
  const struct {
    const char* name;
    std::string_view path;
    PathPrefixKind kind;
    std::size_t length;
  } cases[] = {
      {"empty", "", PathPrefixKind::none, 0},
      {"relative", "dir\\file", PathPrefixKind::none, 0},
      {"rooted on the current drive", "\\dir", PathPrefixKind::none, 0},
      {"drive letter alone", "C:", PathPrefixKind::drive, 2},
      {"drive-relative", "c:dir", PathPrefixKind::drive, 2},
      {"drive absolute", "C:\\dir", PathPrefixKind::drive, 2},
      {"digit is no drive", "1:\\dir", PathPrefixKind::none, 0},
      {"share", "\\\\server\\share\\dir", PathPrefixKind::share, 14},
      {"share with forward slashes", "//server/share", PathPrefixKind::share, 14},
      {"server without a share", "\\\\server", PathPrefixKind::none, 0},
      {"server and empty share", "\\\\server\\\\dir", PathPrefixKind::none, 0},
      {"two separators alone", "\\\\", PathPrefixKind::none, 0},
      {"verbatim drive", "\\\\?\\C:\\dir", PathPrefixKind::verbatim_drive, 6},
      {"verbatim drive alone", "\\\\?\\C:", PathPrefixKind::verbatim_drive, 6},
      {"verbatim drive-relative is other", "\\\\?\\C:dir", PathPrefixKind::verbatim_other, 9},
      {"verbatim share", "\\\\?\\UNC\\server\\share\\dir", PathPrefixKind::verbatim_share, 20},
      {"verbatim share without a share", "\\\\?\\UNC\\server", PathPrefixKind::verbatim_share, 14},
      {"verbatim volume", "\\\\?\\Volume{1}\\dir", PathPrefixKind::verbatim_other, 13},
      {"verbatim with forward slashes", "//?/C:/dir", PathPrefixKind::verbatim_drive, 6},
      {"device", "\\\\.\\COM1", PathPrefixKind::device, 8},
      {"device path", "\\\\.\\pipe\\name", PathPrefixKind::device, 8},
      {"question mark as server", "\\\\?x\\share", PathPrefixKind::share, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kind and length come from one call and are checked separately, so a failing row shows which
    // of the two is off.
    const PathPrefix prefix = windows_path_prefix(c.path);
    EXPECT_EQ(prefix.kind, c.kind);
    EXPECT_EQ(prefix.length, c.length);
  }
}

// The four answers widen or narrow one another. A drive start also names its own volume, and what
// names its own volume counts as rooted; \dir is rooted yet names no volume. Fully qualified is
// the strict one: D:app.exe still depends on the current directory of drive D, so it needs a
// separator after the colon or two separators at the start. Two separators alone are enough here,
// though windows_path_prefix finds no prefix in them.
TEST(WindowsPathForms, TellWhatAPathDependsOn) {
  const struct {
    const char* name;
    std::string_view path;
    bool drive;           // starts_with_drive
    bool own_volume;      // names_own_volume
    bool rooted;          // is_windows_rooted
    bool fully_qualified; // is_fully_qualified
  } cases[] = {
      {"empty", "", false, false, false, false},
      {"relative", "dir\\app.exe", false, false, false, false},
      {"drive letter alone", "C:", true, true, true, false},
      {"drive-relative", "D:app.exe", true, true, true, false},
      {"drive absolute", "C:\\dir", true, true, true, true},
      {"drive absolute with slash", "c:/dir", true, true, true, true},
      {"rooted", "\\dir", false, false, true, false},
      {"rooted with slash", "/dir", false, false, true, false},
      {"share", "\\\\server\\share", false, true, true, true},
      {"two separators alone", "//", false, true, true, true},
      {"verbatim", "\\\\?\\C:\\dir", false, true, true, true},
      {"colon later", "a:b:c", true, true, true, false},
      {"colon second after a digit", "1:dir", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(starts_with_drive(c.path), c.drive);
    EXPECT_EQ(names_own_volume(c.path), c.own_volume);
    EXPECT_EQ(is_windows_rooted(c.path), c.rooted);
    EXPECT_EQ(is_fully_qualified(c.path), c.fully_qualified);
    // Only ASCII carries syntax: the UTF-16 form reads the same.
    const std::u16string wide(c.path.begin(), c.path.end());
    // The wide copy turns each byte into one unit, which is right because the rows are ASCII. A
    // row with other letters would need a real conversion.
    EXPECT_EQ(is_fully_qualified(std::u16string_view(wide)), c.fully_qualified);
    EXPECT_EQ(is_windows_rooted(std::u16string_view(wide)), c.rooted);
  }
}

TEST(WindowsComponents, SplitOnEitherSeparatorDroppingEmptyAndDot) {
  const struct {
    const char* name;
    std::string_view path;
    std::vector<std::string_view> components;
  } cases[] = {
      {"empty", "", {}},
      {"one name", "file", {"file"}},
      {"backslashes", "a\\b\\c", {"a", "b", "c"}},
      {"mixed separators", "a/b\\c", {"a", "b", "c"}},
      {"leading and trailing separators", "\\a\\b\\", {"a", "b"}},
      {"doubled separators", "a//\\\\b", {"a", "b"}},
      {"dot dropped", ".\\a\\.\\b\\.", {"a", "b"}},
      {"dot-dot kept", "a\\..\\b", {"a", "..", "b"}},
      {"trailing dots and spaces kept", "a.\\b \\...", {"a.", "b ", "..."}},
      {"drive kept as a component", "C:\\a", {"C:", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> seen;
    // The callback returns true to go on, and the function returns true when it reached the end of
    // the path. An empty path makes no call at all and still counts as finished.
    EXPECT_TRUE(for_each_windows_component(c.path, [&](std::string_view component) {
      seen.push_back(component);
      return true;
    }));
    // The views collected point into the row's path, a string literal, so they outlive the walk.
    EXPECT_EQ(seen, c.components);
  }
}

TEST(WindowsComponents, StopsWhereTheCallerSays) {
  std::vector<std::u16string_view> seen;
  // The callback is handed ".." before it can refuse it, so ".." is in `seen` while "b" is not.
  // The path is UTF-16 here, which also covers that form of the function.
  const bool finished = for_each_windows_component(std::u16string_view(u"a/../b"), [&](std::u16string_view component) {
    seen.push_back(component);
    return component != u"..";
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, (std::vector<std::u16string_view>{u"a", u".."}));
}

TEST(ExtendedLengthForm, PrefixesFullPathsAndKeepsVerbatimOnes) {
  const struct {
    const char* name;
    std::string_view full;
    std::string_view extended;
  } cases[] = {
      {"drive path", "C:\\dir\\file", "\\\\?\\C:\\dir\\file"},
      {"drive alone", "C:", "\\\\?\\C:"},
      {"share", "\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir"},
      {"share alone", "\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"already verbatim", "\\\\?\\C:\\dir", "\\\\?\\C:\\dir"},
      {"verbatim share", "\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"device", "\\\\.\\COM1", "\\\\.\\COM1"},
      {"trailing dot and space kept", "C:\\name. ", "\\\\?\\C:\\name. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extended_length_form(c.full), c.extended);
    const std::u16string wide(c.full.begin(), c.full.end());
    // The UTF-16 form must give the same text, unit for unit; the rows are ASCII, so both columns
    // widen byte by byte.
    EXPECT_EQ(extended_length_form(std::u16string_view(wide)),
              std::u16string(c.extended.begin(), c.extended.end()));
  }
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// The limit of 255 counts UTF-16 units, not bytes or letters. 255 times \xC3\xA9 is 510 bytes but
// 255 units and passes. An emoji is two units, so 254 + 2 = 256 is too long and 253 + 2 = 255 just
// fits. Device names and trailing dots or spaces are no fault here, as the "CON. " row shows.
TEST(WindowsNameFault, TellsWhyWindowsRefusesAName) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const struct {
    const char* name;
    std::string component;
    WindowsNameFault fault;
  } cases[] = {
      {"plain", "app.exe", WindowsNameFault::none},
      {"device name and trailing dot and space", "CON. ", WindowsNameFault::none},
      {"non-ASCII", "gr\xC3\xBCn", WindowsNameFault::none},
      {"DEL is allowed", "a\x7F", WindowsNameFault::none},
      {"colon", "a:b", WindowsNameFault::reserved_character},
      {"question mark", "?", WindowsNameFault::reserved_character},
      {"quote", "\"", WindowsNameFault::reserved_character},
      {"line break", "a\nb", WindowsNameFault::control_character},
      {"unit separator", "a\x1F", WindowsNameFault::control_character},
      {"NUL", std::string("a\0b", 3), WindowsNameFault::control_character},
      {"255 units", std::string(255, 'x'), WindowsNameFault::none},
      {"256 units", std::string(256, 'x'), WindowsNameFault::too_long},
      {"255 letters of two bytes each", repeated("\xC3\xA9", 255), WindowsNameFault::none},
      {"256 letters of two bytes each", repeated("\xC3\xA9", 256), WindowsNameFault::too_long},
      {"emoji count twice", std::string(254, 'x') + emoji, WindowsNameFault::too_long},
      {"emoji within the limit", std::string(253, 'x') + emoji, WindowsNameFault::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_name_fault(c.component), c.fault);
  }
}

// Pairs Windows takes for one name, and pairs it keeps apart. Under Windows
// (Wine) each row is checked against the system's own comparison too.
TEST(FoldWindowsCase, FoldsWhatTheFileSystemFolds) {
  const struct {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"ASCII", "File.TXT", "file.txt", true},
      {"Latin-1", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},         // été, ÉTÉ
      {"y with diaeresis", "\xC3\xBF", "\xC5\xB8", true},                   // ÿ, Ÿ
      {"Latin Extended-A", "\xC5\x82\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\x93" "D\xC5\xB9", true},  // łódź
      {"Greek", "\xCE\xB1\xCF\x89", "\xCE\x91\xCE\xA9", true},            // αω, ΑΩ
      {"Greek with tonos", "\xCE\xAC", "\xCE\x86", true},                    // ά, Ά
      {"Cyrillic", "\xD0\xB6\xD1\x91", "\xD0\x96\xD0\x81", true},         // жё, ЖЁ
      {"full-width", "\xEF\xBD\x81", "\xEF\xBC\xA1", true},                // ａ, Ａ
      {"different letters", "file1", "file2", false},
      {"division and multiplication signs", "\xC3\xB7", "\xC3\x97", false},
      {"no expansion of sharp s", "stra\xC3\x9F" "e", "STRASSE", false},
      {"no normalisation", "e\xCC\x81", "\xC3\xA9", false},
      {"invalid UTF-8 stays", "a\xFF", "A\xFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What is compared is whether the two folds agree, not what they look like, so a row holds for
    // folding to either case.
    EXPECT_EQ(fold_windows_case(c.a) == fold_windows_case(c.b), c.same);
#ifdef _WIN32
    // The system check needs UTF-16, and the results of widen are dereferenced unchecked, so the
    // row with the invalid byte is left out of it.
    if (is_valid_utf8(c.a) && is_valid_utf8(c.b)) {
      EXPECT_EQ(same_windows_name(*widen(c.a), *widen(c.b)), c.same) << "the system folds differently";
    }
#endif
  }
}

TEST(FoldAsciiCase, FoldsAsciiAsFoldWindowsCaseDoes) {
  // Both fold to upper case, so names compared by either fold alike.
  for (int c = 0; c < 0x80; ++c) {
    const char character = static_cast<char>(c);
    // Strings are built from a count and a character, so that c = 0 gives a string holding one NUL
    // rather than an empty one.
    EXPECT_EQ(std::string(1, fold_ascii_case(character)), fold_windows_case(std::string(1, character))) << c;
  }
  EXPECT_EQ(fold_ascii_case('\xC3'), '\xC3');  // bytes of non-ASCII letters stay
}

#ifdef _WIN32
// The comparison goes unit by unit with case folded: a sharp s does not match SS, and an e with a
// combining accent does not match the single letter. The last row shows that it also takes whole
// paths with a prefix, not just single names.
TEST(SameWindowsName, ComparesAsTheFileSystemDoes) {
  const struct {
    const char* name;
    std::wstring_view a;
    std::wstring_view b;
    bool same;
  } cases[] = {
      {"equal", L"file.txt", L"file.txt", true},
      {"ASCII case", L"File.TXT", L"file.txt", true},
      {"non-ASCII case", L"\u00e9t\u00e9", L"\u00c9T\u00c9", true},
      {"different names", L"file1", L"file2", false},
      {"prefix only", L"file", L"file.txt", false},
      {"no expansion of sharp s", L"stra\u00dfe", L"STRASSE", false},
      {"no normalisation", L"e\u0301", L"\u00e9", false},
      {"verbatim roots", L"\\\\?\\c:", L"\\\\?\\C:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_windows_name(c.a, c.b), c.same);
  }
}
#endif

}  // namespace
}  // namespace pelorun
