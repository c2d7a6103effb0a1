#include "pack/glob_pattern.h"

#include <gtest/gtest.h>

namespace pelorun {
namespace {

TEST(Glob, MatchesAsFnmatchWithoutPathnameRules) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.log", "debug.log", true},
      {"*.log", "debug.log.1", false},
      {"*", "", true},
      {"*", "a/b", true},            // '*' crosses '/', as tar's default
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*ab", "aab", true},          // the star takes back what it gave
      {"?.txt", "a.txt", true},
      {"?.txt", "\xC3\xBC.txt", true},  // '?' is one character, not one byte
      {"?.txt", ".txt", false},
      {"[abc].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[!a-c].txt", "d.txt", true},
      {"[^a-c].txt", "a.txt", false},
      {"[]x]", "]", true},           // ']' first is one of the set
      {"[a-]", "-", true},           // '-' last is itself
      {"[ab", "[ab", true},          // no closing ']': a plain '['
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"", "", true},
      {"", "a", false},
      {"**", "abc", true},
      {"a?c", "a/c", true},          // '?' takes '/' too
      {"\\", "\\", true},           // a lone '\' is itself
      {"[\\]]", "]", true},          // an escaped ']' inside a set
      {"[a-\xC3\xBC]", "b", true},     // ranges are by code point
      {"\xFF", "\xFF", true},         // a byte that is not UTF-8 matches itself
      {"?", "\xFF", true},             // and is one character
      {"\xFF", "\xFE", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(glob_matches(test.pattern, test.text), test.matches) << test.pattern << " ~ " << test.text;
  }
}

}  // namespace
}  // namespace pelorun
