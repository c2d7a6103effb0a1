/*
 * Feeds lists of archive paths, some with a link target, to WindowsEntryCheck and compares the
 * faults it gathers with the ones expected. The first test is a table whose rows each go through
 * `add` in order and are then judged by `faults()`, so both the text and the order of the faults
 * count. The second takes the same kinds of fault from `describe`, which joins them under a
 * heading. Order matters on the way in as well, because a clash of letter case is reported against
 * the name that was added first.
 */
#include "unpack/windows_entry_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pelorun {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in `pelorun` and out of
// the unnamed namespace below.
void PrintTo(const EntryNameFault& fault, std::ostream* out) { *out << fault.paths << ": " << fault.reason; }

namespace {

struct Entry {
  // A row such as `{"CON"}` is copy-list-initialized, which an explicit constructor would reject.
  Entry(std::string path) : path(std::move(path)) {}  // implicit: most rows are a bare path
  Entry(std::string path, std::string link_target) : path(std::move(path)), link_target(std::move(link_target)) {}
  std::string path;
  // Unset for a bare path; an empty target would still count as a link.
  std::optional<std::string> link_target;  // symbolic links
};

// Link targets are followed from the link's own folder: `..` in `sub/l4` reaches the root and
// passes, while `a/../../../x` in `sub/down-up` goes to `sub/a`, `sub`, the root and then out, so
// it is a fault.
TEST(WindowsEntryCheck, NamesEveryEntryWindowsCannotHold) {
  // Exactly at the limit, so one more "x" makes 256 units and a fault.
  const std::string longest(255, 'n');
  // Four bytes in UTF-8 but one code point, so the rows tell the ways of counting apart: 251 + 2 +
  // 2 is 255 units and passes, while 252 + 2 + 2 is 256 and fails with only 254 code points.
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const struct {
    const char* name;
    std::vector<Entry> entries;
    // Paths are expected already quoted and escaped, so a single backslash in an entry shows as
    // two in the fault and as four in the literal here.
    std::vector<EntryNameFault> faults;
  } cases[] = {
      {"names Windows holds",
       {{"app.exe"}, {"sub/"}, {"sub/data.txt"}, {"CON"}, {"trailing dot."}, {"gr\xC3\xBCn"}, {longest},
        {std::string(251, 'x') + emoji + emoji}},  // 255 units in 259 bytes: an emoji takes two units
       {}},
      {"each reserved character",
       {{"a:b"}, {"a<b"}, {"a>b"}, {"a\"b"}, {"a|b"}, {"a?b"}, {"a*b"}},
       {{"\"a:b\"", "Windows does not allow ':' in a name"},
        {"\"a<b\"", "Windows does not allow '<' in a name"},
        {"\"a>b\"", "Windows does not allow '>' in a name"},
        {"\"a\\\"b\"", "Windows does not allow '\"' in a name"},
        {"\"a|b\"", "Windows does not allow '|' in a name"},
        {"\"a?b\"", "Windows does not allow '?' in a name"},
        {"\"a*b\"", "Windows does not allow '*' in a name"}}},
      {"a fault in a folder's name",
       {{"dir:x/file.txt"}},
       {{"\"dir:x/file.txt\"", "Windows does not allow ':' in a name"}}},
      {"a drive-like start is a colon in a name too",
       {{"C:\\x"}, {"/ok/y"}},
       {{"\"C:\\\\x\"", "Windows does not allow ':' in a name"}}},
      {"control characters",
       {{"new\nline"}, {"tab\there"}, {"bell\a"}},
       {{"\"new\\nline\"", "Windows does not allow control characters (such as a line break) in a name"},
        {"\"tab\\there\"", "Windows does not allow control characters (such as a line break) in a name"},
        {"\"bell\\u{7}\"", "Windows does not allow control characters (such as a line break) in a name"}}},
      {"a name over 255 UTF-16 units",
       {{"sub/" + longest + "x"}, {std::string(252, 'x') + emoji + emoji}},
       {{"\"sub/" + longest + "x\"", "the name \"" + longest + "x\" is longer than 255 UTF-16 units, the most Windows allows"},
        {"\"" + std::string(252, 'x') + emoji + emoji + "\"",
         "the name \"" + std::string(252, 'x') + emoji + emoji + "\" is longer than 255 UTF-16 units, the most Windows allows"}}},
      {"names that differ only in letter case",
       {{"Data.txt"}, {"data.txt"}, {"DATA.TXT"}},
       {{"\"Data.txt\" and \"data.txt\"", "the names differ only in letter case, and Windows takes them for one"},
        {"\"Data.txt\" and \"DATA.TXT\"", "the names differ only in letter case, and Windows takes them for one"}}},
      {"letter case beyond ASCII",
       {{"\xC3\x9C" "ber"}, {"\xC3\xBC" "ber"}, {"\xD0\x96"}, {"\xD0\xB6"}},
       {{"\"\xC3\x9C" "ber\" and \"\xC3\xBC" "ber\"",
         "the names differ only in letter case, and Windows takes them for one"},
        {"\"\xD0\x96\" and \"\xD0\xB6\"", "the names differ only in letter case, and Windows takes them for one"}}},
      {"folders that differ in case are named once, not for each file below",
       {{"Docs/"}, {"Docs/a.txt"}, {"docs/"}, {"docs/a.txt"}, {"docs/b.txt"}},
       {{"\"Docs\" and \"docs\"", "the names differ only in letter case, and Windows takes them for one"}}},
      {"one path written two ways is one entry",
       {{"sub/"}, {"./sub/"}, {"sub\\x"}, {"sub/x"}},
       {}},
      {"entries the unpacker leaves out",
       {{"../a:b"}, {"x/../../y"}, {"./"}},
       {}},
      {"links inside the folder",
       {{"l1", "app.exe"}, {"sub/l2", "../app.exe"}, {"sub/l3", "./deeper/../x"}, {"sub/l4", ".."}},
       {}},
      {"links that leave the folder or are absolute",
       {{"up", ".."}, {"sub/up", "../../x"}, {"sub/down-up", "a/../../../x"}, {"root", "/etc/passwd"},
        {"drive", "C:\\Windows"}, {"drive-relative", "C:x"}, {"share", "\\\\server\\share"}},
       {{"\"up\"", "the link's target \"..\" leads outside the folder"},
        {"\"sub/up\"", "the link's target \"../../x\" leads outside the folder"},
        {"\"sub/down-up\"", "the link's target \"a/../../../x\" leads outside the folder"},
        {"\"root\"", "the link's target \"/etc/passwd\" is absolute"},
        {"\"drive\"", "the link's target \"C:\\\\Windows\" is absolute"},
        {"\"drive-relative\"", "the link's target \"C:x\" is absolute"},
        {"\"share\"", "the link's target \"\\\\\\\\server\\\\share\" is absolute"}}},
      {"a path that is not UTF-8", {{"bad\xFF"}}, {{"\"bad\\xFF\"", "the name is not valid UTF-8"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new check for each row, since faults and names seen add up within one.
    WindowsEntryCheck check;
    for (const Entry& entry : test.entries) {
      // The optional is spelled out because a string and `std::nullopt` have no common type; its
      // view points into the table, which outlives the check.
      check.add(entry.path, entry.link_target ? std::optional<std::string_view>(*entry.link_target) : std::nullopt);
    }
    EXPECT_EQ(check.faults(), test.faults);
  }
}

// One line, however many: tools and tests read one line per failure.
TEST(WindowsEntryCheck, DescribesEveryFaultOnOneLine) {
  WindowsEntryCheck check;
  check.add("a:b");
  check.add("ok.txt");
  // Good by itself; the fault arises only when "a" follows.
  check.add("A");
  check.add("a");
  EXPECT_EQ(check.describe("Heading:"),
            "Heading: \"a:b\": Windows does not allow ':' in a name; "
            "\"A\" and \"a\": the names differ only in letter case, and Windows takes them for one");
}

}  // namespace
}  // namespace pelorun
