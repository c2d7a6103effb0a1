/*
 * Checks how paths are written into error texts. A table feeds quote_path ordinary, unprintable
 * and malformed bytes and compares the whole quoted result. Two further tests build errors with
 * the two forms of path_error, then look at kind, text and cause, because the forms differ in
 * where the path stands, whether it is quoted and what they keep as the cause.
 */
#include "base/path_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace pelorun {
namespace {

TEST(QuotePath, Escapes) {
  struct Case {
    const char* name;
    // A std::string, as the NUL row needs its explicit length of 3; a C string would end after the
    // "a".
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "/tmp/.tmpk3Zq9A", R"("/tmp/.tmpk3Zq9A")"},
      {"empty", "", R"("")"},
      {"backslashes doubled", R"(C:\Users\a\Temp\)", R"("C:\\Users\\a\\Temp\\")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"single quote kept", "it's", R"("it's")"},
      {"tab, return, line feed", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"other C0 controls", "\x01\x1f", R"("\u{1}\u{1f}")"},
      {"DEL", "\x7f", R"("\u{7f}")"},
      {"C1 control U+0085", "\xc2\x85", R"("\u{85}")"},
      {"space kept", "a b", R"("a b")"},
      {"no-break space", "a\xc2\xa0" "b", R"("a\u{a0}b")"},
      {"zero-width space (format)", "\xe2\x80\x8b", R"("\u{200b}")"},
      {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"unassigned U+0378", "\xcd\xb8", R"("\u{378}")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
      {"non-ASCII printable kept", "C:\\Users\\J\xc3\xb6rg\\\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80",
       "\"C:\\\\Users\\\\J\xc3\xb6rg\\\\\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80\""},
      {"lone high surrogate (WTF-8)", "a\xed\xa0\x80z", R"("a\u{d800}z")"},
      {"lone low surrogate (WTF-8)", "\xed\xbf\xbf", R"("\u{dfff}")"},
      {"two unpaired surrogates", "\xed\xb0\x80\xed\xa0\x80", R"("\u{dc00}\u{d800}")"},
      {"byte that is no UTF-8", "a\xff", R"("a\xFF")"},
      {"cut-off sequence", "\xe6\x97", R"("\xE6\x97")"},
      {"overlong encoding", "\xc0\xaf", R"("\xC0\xAF")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_path(c.path), c.expected) << c.name;
  }
}

TEST(PathError, WrapsTheCause) {
  const Error cause(ErrorKind::permission_denied, "Access is denied. (os error 5)");
  const Error error = path_error(R"(C:\Temp\.tmpAbCdEf)", cause);
  EXPECT_EQ(error.kind(), ErrorKind::permission_denied);
  EXPECT_EQ(error.text(), R"(Access is denied. (os error 5) at path "C:\\Temp\\.tmpAbCdEf")");
  ASSERT_NE(error.cause(), nullptr);
  // The whole cause is kept here, so its text stands both in the outer error and in the inner one.
  EXPECT_EQ(error.cause()->text(), cause.text());
}

TEST(PathError, TellsTheActionBeforeThePath) {
  const Error cause =
      Error(ErrorKind::permission_denied, "Permission denied (os error 13)", Error(ErrorKind::other, "deeper"));
  const Error error = path_error("Cannot read", "dir/a\"b", cause);
  EXPECT_EQ(error.kind(), ErrorKind::permission_denied);
  // The path as it was given, not quoted: the packer's texts name it so.
  EXPECT_EQ(error.text(), "Cannot read dir/a\"b: Permission denied (os error 13)");
  // The reason's text is in the outer one, so it is not kept a second time.
  ASSERT_NE(error.cause(), nullptr);
  // The cause left is the cause's own cause, one level further down than in WrapsTheCause.
  EXPECT_EQ(error.cause()->text(), "deeper");
}

}  // namespace
}  // namespace pelorun
