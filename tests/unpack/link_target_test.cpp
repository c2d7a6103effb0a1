/*
 * Feeds hand-made reparse data to parse_reparse_data and compares the LinkTarget that comes back,
 * field by field, with the expected one. Each row of the table gives a tag and a link text, which
 * reparse_data packs into bytes in memory; no link is created. The last test damages well-formed
 * buffers instead and expects no value.
 */
#include "unpack/link_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pelorun {
namespace {

// A REPARSE_DATA_BUFFER as the system returns it: tag, data length,
// reserved, then substitute and print name offsets and lengths (bytes), the
// symbolic link's flags, and the names (substitute first).
std::vector<unsigned char> reparse_data(std::uint32_t tag, std::u16string_view substitute, bool relative = false) {
  // The tag decides the layout: a symbolic link has a four-byte flags field before its names, so
  // they start at byte 20 instead of 16. Any other tag gets the mount point's shape.
  const bool symbolic_link = tag == reparse_tag_symbolic_link;
  const std::size_t names = symbolic_link ? 20 : 16;
  // Differs from every substitute name in the table, so a parser that read the print name by
  // mistake would fail the comparison.
  const std::u16string print(u"shown");
  std::vector<unsigned char> data(names + (substitute.size() + print.size()) * 2);
  const auto put16 = [&](std::size_t at, std::size_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(data.data() + at, &v, 2);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(data.data() + at, &value, 4); };
  put32(0, tag);
  put16(4, data.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * 2);
  // Offsets count from the start of the names, and nothing separates the two, so the print name's
  // offset equals the substitute's length in bytes.
  put16(12, substitute.size() * 2);
  put16(14, print.size() * 2);
  if (symbolic_link) {
    put32(16, relative ? 1 : 0);
  }
  std::memcpy(data.data() + names, substitute.data(), substitute.size() * 2);
  std::memcpy(data.data() + names + substitute.size() * 2, print.data(), print.size() * 2);
  return data;
}

// The order differs from LinkTarget's own fields: `root` comes last because only the absolute rows
// pass it.
LinkTarget target(LinkKind kind, std::vector<std::u16string> parts = {}, std::size_t up = 0, std::u16string root = {}) {
  return LinkTarget{kind, std::move(root), up, std::move(parts)};
}

struct LinkCase {
  const char* name;
  std::uint32_t tag;
  std::u16string substitute;
  bool relative;
  LinkTarget expected;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

// A ".." removes the part before it. In "a\..\..\b" the first cancels "a" and the second has
// nothing left to cancel, hence one step up and the part "b". In absolute rows such a surplus step
// is dropped and the count stays 0.
const LinkCase link_cases[] = {
    {"junction_to_local_directory", reparse_tag_mount_point, u"\\??\\C:\\dir\\sub", false,
     target(LinkKind::absolute, {u"dir", u"sub"}, 0, u"\\\\?\\C:")},
    {"symbolic_link_to_local_path", reparse_tag_symbolic_link, u"\\??\\d:\\x\\.\\y\\..\\z", false,
     target(LinkKind::absolute, {u"x", u"z"}, 0, u"\\\\?\\d:")},
    {"dot_dot_stops_at_the_drive", reparse_tag_symbolic_link, u"\\??\\C:\\..\\..\\x", false,
     target(LinkKind::absolute, {u"x"}, 0, u"\\\\?\\C:")},
    // Never followed: opening them would connect to another machine or a device.
    {"junction_to_share", reparse_tag_mount_point, u"\\??\\UNC\\server\\share\\x", false, target(LinkKind::elsewhere)},
    {"symbolic_link_to_share", reparse_tag_symbolic_link, u"\\??\\UNC\\server\\share", false,
     target(LinkKind::elsewhere)},
    {"symbolic_link_to_volume", reparse_tag_symbolic_link, u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
     false, target(LinkKind::elsewhere)},
    {"symbolic_link_to_device", reparse_tag_symbolic_link, u"\\??\\GLOBALROOT\\Device\\Mup\\server", false,
     target(LinkKind::elsewhere)},
    {"absolute_without_nt_prefix", reparse_tag_symbolic_link, u"\\\\.\\pipe\\x", false, target(LinkKind::elsewhere)},
    {"relative_with_share_prefix", reparse_tag_symbolic_link, u"\\\\server\\share\\x", true,
     target(LinkKind::elsewhere)},
    {"relative_with_forward_slash_share", reparse_tag_symbolic_link, u"//server/share", true,
     target(LinkKind::elsewhere)},
    {"relative_with_device_prefix", reparse_tag_symbolic_link, u"\\\\.\\COM1", true, target(LinkKind::elsewhere)},
    {"relative_with_drive", reparse_tag_symbolic_link, u"C:\\x", true, target(LinkKind::elsewhere)},
    // Relative targets are read by their text.
    {"relative_up", reparse_tag_symbolic_link, u"..\\..\\x", true, target(LinkKind::relative, {u"x"}, 2)},
    {"relative_down_then_up", reparse_tag_symbolic_link, u"a\\..\\..\\b", true, target(LinkKind::relative, {u"b"}, 1)},
    {"relative_with_slashes", reparse_tag_symbolic_link, u"a/./b/", true, target(LinkKind::relative, {u"a", u"b"})},
    {"rooted", reparse_tag_symbolic_link, u"\\x\\y", true, target(LinkKind::rooted, {u"x", u"y"})},
    // Other reparse points: those that name another file are never followed.
    {"other_name_surrogate", 0xA0000019, u"", false, target(LinkKind::elsewhere)},
    {"other_tag_opens_in_place", 0x80000017, u"", false, target(LinkKind::none)},
};

class LinkTargetTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTargetTest, ReadsWhereTheLinkLeads) {
  const LinkCase& row = GetParam();
  const std::optional<LinkTarget> parsed = parse_reparse_data(reparse_data(row.tag, row.substitute, row.relative));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTargetTest, ::testing::ValuesIn(link_cases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(LinkTarget, MalformedDataIsRefused) {
  // The buffer has 46 bytes: 20 before the names, 16 of substitute and 10 of print name. Cutting
  // it leaves the stored lengths as they were, so they no longer fit the span.
  std::vector<unsigned char> data = reparse_data(reparse_tag_symbolic_link, u"\\??\\C:\\x");
  EXPECT_FALSE(parse_reparse_data(std::span(data).first(7)));   // no tag and lengths
  EXPECT_FALSE(parse_reparse_data(std::span(data).first(18)));  // no flags
  EXPECT_FALSE(parse_reparse_data(std::span(data).first(24)));  // name cut short
  // Offset 1 plus 16 bytes still lies inside the data, so oddness is the only thing wrong.
  data[8] = 1;                                                   // odd offset
  EXPECT_FALSE(parse_reparse_data(data));
  std::vector<unsigned char> junction = reparse_data(reparse_tag_mount_point, u"\\??\\C:\\x");
  // Together the two bytes read 0xfffe, an even length, so only the size can cause the refusal.
  junction[10] = 0xfe;  // name longer than the data
  junction[11] = 0xff;
  EXPECT_FALSE(parse_reparse_data(junction));
}

}  // namespace
}  // namespace pelorun
