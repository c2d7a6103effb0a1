/*
 * Checks joining and splitting of paths under the rules of the system the tests are built for.
 * Shared tables spell the separator as "{}", and native puts in the real one before the call and
 * in the expected text. What differs between the systems, above all how a backslash is read, is
 * tested in the two branches of the last test.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelorun {
namespace {

// The rows are written with '/' and '\'; `native` turns "{}" into this
// system's separator, so one table holds for both systems.
std::string native(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character substr yields a single character, which cannot equal "{}", so looking
    // one ahead needs no bounds check of its own.
    if (text.substr(i, 2) == "{}") {
      out += path_separator;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(JoinPath, PutsOneSeparatorBetween) {
  const struct {
    const char* name;
    std::string_view base;
    std::string_view name_to_add;
    std::string_view expected;
  } cases[] = {
      {"plain", "dir", "file", "dir{}file"},
      {"base ends in a separator", "dir{}", "file", "dir{}file"},
      {"root", "{}", "file", "{}file"},
      {"empty base", "", "file", "file"},
      {"empty name keeps a separator at the end", "dir", "", "dir{}"},
      {"only the base's last separator counts", "a{}{}", "b", "a{}{}b"},
  };
  for (const auto& c : cases) {
    // The added name goes in without native, so a "{}" in that column would reach join_path as two
    // braces.
    EXPECT_EQ(join_path(native(c.base), c.name_to_add), native(c.expected)) << c.name;
  }
}

TEST(DirectoryOf, SplitsAtTheLastSeparator) {
  const struct {
    const char* name;
    std::string_view path;
    std::string_view directory;
    std::string_view last;
  } cases[] = {
      {"bare name", "file", ".", "file"},
      {"one level", "dir{}file", "dir", "file"},
      {"two levels", "a{}b{}file", "a{}b", "file"},
      {"below the root", "{}file", "{}", "file"},
      {"trailing separator", "dir{}", "dir", ""},
      {"empty", "", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both halves are checked on one path. The separator between them belongs to neither, except
    // at the root, where "{}file" gives "{}" as its directory. A path without a separator gives
    // "." and itself.
    EXPECT_EQ(directory_of(native(c.path)), native(c.directory));
    EXPECT_EQ(last_component(native(c.path)), native(c.last));
  }
}

TEST(PathSeparator, WindowsReadsBothSlashes) {
  EXPECT_TRUE(is_path_separator(path_separator));
  EXPECT_FALSE(is_path_separator(':'));
#ifdef _WIN32
  EXPECT_TRUE(is_path_separator('/'));
  EXPECT_EQ(directory_of("C:/dir\\sub/file"), "C:/dir\\sub");
  // The index of the later separator counts, whichever slash it is: in a\b/c the backslash is at 1
  // and the slash at 3.
  EXPECT_EQ(last_separator("a\\b/c"), 3u);
  EXPECT_EQ(join_path("dir/", "file"), "dir/file");
  EXPECT_EQ(directory_of("C:\\file"), "C:");  // the drive, as a root's parent
#else
  EXPECT_FALSE(is_path_separator('\\'));
  EXPECT_EQ(last_component("dir/a\\b"), "a\\b");  // a backslash is part of a name
  EXPECT_EQ(join_path("dir\\", "file"), "dir\\/file");
#endif
  EXPECT_EQ(last_separator("name"), std::string_view::npos);
}

}  // namespace
}  // namespace pelorun
