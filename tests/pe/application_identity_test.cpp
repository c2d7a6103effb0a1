/*
 * Tests how version numbers, names and an icon become Windows resources and how those replace the
 * ones in a launcher image. The parser tests cover version text alone; the next two pass an
 * ApplicationIdentity to make_identity_resources and check the version data or the error text. The
 * last two run the whole path: replace_resources builds a launcher from a made-up PE image,
 * make_identity_resources builds the new parts, apply_identity_resources merges them, and
 * read_resources reads the result back. Resource types appear as their standard Windows numbers: 3
 * icon, 14 icon group, 16 version, 24 manifest.
 */
#include "pe/application_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "pe/pe_resources.h"
#include "pe/test_images.h"
#include "pe/version_info.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

using testing::fixed_versions;
using testing::make_bitmap_image;
using testing::make_icon_file;
using testing::make_pe_image;
using testing::make_png_image;
using testing::version_string;

TEST(FourPartVersion, ReadsOneToFourNumbersPaddedWithZeros) {
  struct Case {
    const char* text;
    FourPartVersion expected;
  };
  const std::vector<Case> cases{
      {"1", {1, 0, 0, 0}},
      {"1.2", {1, 2, 0, 0}},
      {"1.2.3", {1, 2, 3, 0}},
      {"1.2.3.4", {1, 2, 3, 4}},
      {"65535.0.0.65535", {65535, 0, 0, 65535}},
      {"007.010", {7, 10, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = parse_four_part_version("--file-version", c.text);
    // ASSERT, not EXPECT, because the next line dereferences the result; a failure ends the whole
    // test, so later cases don't run.
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, c.expected);
  }
}

TEST(FourPartVersion, RefusesAnythingElse) {
  // Each text breaks one rule: empty parts, a fifth number, signs, spaces, letters. 65536 is one
  // past the 16-bit limit, and the twenty-digit number would overflow even 64 bits, so a parser
  // that wrapped around instead of checking could let it through.
  for (const char* text : {"", "1.", ".1", "1..2", "1.2.3.4.5", "65536", "-1", "+1", "1.a", " 1", "1.2 ", "v1",
                           "99999999999999999999"}) {
    SCOPED_TRACE(text);
    // The first argument becomes the opening words of the error, which is how the same parser
    // serves command-line options here and field names further down.
    auto version = parse_four_part_version("--product-version", text);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().text(),
              "--product-version must be 1 to 4 numbers from 0 to 65535 separated by dots, as in 1.2.3.4: " +
                  std::string(text));
  }
}

std::string write_icon(const ::pelorun::testing::ScratchDirectory& scratch, const std::vector<std::byte>& icon) {
  // The size is passed explicitly because icon data is full of zero bytes; a view built from the
  // pointer alone would end at the first one.
  return scratch.write("app.ico", std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));
}

// Returns the first match whatever its language, or null if there is none. The pointer points into
// the given vector, so it must not outlive it.
const Resource* find(const std::vector<Resource>& resources, std::uint16_t type, std::uint16_t name) {
  for (const Resource& r : resources) {
    if (r.type.is_number(type) && r.name.is_number(name)) {
      return &r;
    }
  }
  return nullptr;
}

std::size_t count_of(const std::vector<Resource>& resources, std::uint16_t type) {
  // count_if returns a signed count; the cast lets callers compare it with unsigned literals such
  // as 3u.
  return static_cast<std::size_t>(
      std::ranges::count_if(resources, [&](const Resource& r) { return r.type.is_number(type); }));
}

TEST(ApplicationIdentity, WritesTheVersionStringsAndNumbers) {
  struct Case {
    const char* name;
    ApplicationIdentity identity;
    std::map<std::u16string, std::u16string> strings;  // every string the table holds
    std::vector<std::uint32_t> fixed;                  // file MS, LS, product MS, LS
  };
  // Versions are written out with all four parts, so 2.5 reads back as 2.5.0.0. In the second case
  // 3.1.4 is given only as the product version, yet it fills the file version too, in both the
  // strings and the fixed numbers. With no version at all, the version strings are absent and the
  // numbers are zero.
  const std::vector<Case> cases{
      {"everything",
       {.product_name = "Frobnicator",
        .product_version = "2.5",
        .file_version = "2.5.1.7",
        .company = "Acme",
        .description = "Frobnicates",
        .copyright = "\xC2\xA9 2026 Acme",
        .original_filename = "frob.exe"},
       {{u"CompanyName", u"Acme"},
        {u"FileDescription", u"Frobnicates"},
        {u"FileVersion", u"2.5.1.7"},
        {u"LegalCopyright", u"\u00A9 2026 Acme"},
        {u"OriginalFilename", u"frob.exe"},
        {u"ProductName", u"Frobnicator"},
        {u"ProductVersion", u"2.5.0.0"}},
       {0x00020005, 0x00010007, 0x00020005, 0x00000000}},
      {"one version stands for both, the product name for the description",
       {.product_name = "Frob", .product_version = "3.1.4", .original_filename = "f.exe"},
       {{u"FileDescription", u"Frob"},
        {u"FileVersion", u"3.1.4.0"},
        {u"OriginalFilename", u"f.exe"},
        {u"ProductName", u"Frob"},
        {u"ProductVersion", u"3.1.4.0"}},
       {0x00030001, 0x00040000, 0x00030001, 0x00040000}},
      {"only a file name", {.original_filename = "f.exe"}, {{u"OriginalFilename", u"f.exe"}}, {0, 0, 0, 0}},
  };
  // Every key is looked up in every case, so a string that should be missing is noticed as well.
  // InternalName is in no expected table and must therefore never appear.
  const std::vector<std::u16string> keys{u"CompanyName",      u"FileDescription", u"FileVersion",
                                         u"InternalName",     u"LegalCopyright",  u"OriginalFilename",
                                         u"ProductName",      u"ProductVersion"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_identity_resources(c.identity);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(made->icon);
    for (const std::u16string& key : keys) {
      const auto expected = c.strings.find(key);
      const auto actual = version_string(made->version, key);
      if (expected == c.strings.end()) {
        // Copying the UTF-16 key char by char into a narrow string works only because all keys are
        // ASCII.
        EXPECT_FALSE(actual) << std::string(key.begin(), key.end());
      } else {
        EXPECT_EQ(actual, expected->second) << std::string(key.begin(), key.end());
      }
    }
    EXPECT_EQ(fixed_versions(made->version), c.fixed);
  }
}

TEST(ApplicationIdentity, RefusesBadVersionsTextsAndIcons) {
  const ::pelorun::testing::ScratchDirectory scratch;
  const std::string not_icon = scratch.write("bad.ico", "GIF89a");
  struct Case {
    const char* name;
    ApplicationIdentity identity;
    std::string error;
  };
  // A caller's own words for the fields (here a form's labels).
  const IdentityFieldNames labels{.product_name = "Product",
                                  .product_version = "Product version",
                                  .file_version = "File version",
                                  .company = "Company",
                                  .description = "Description",
                                  .copyright = "Copyright",
                                  .original_filename = "File name"};
  // Byte FF can't occur in UTF-8, and the message shows it as U+FFFD, the bytes EF BF BD, so the
  // error itself stays valid text. The hex escapes end where they do because "m" is not a hex
  // digit; a following digit or letter from a to f would be read as part of the escape.
  const std::vector<Case> cases{
      {"file version", {.file_version = "1.2.3.4.5"},
       "the file version must be 1 to 4 numbers from 0 to 65535 separated by dots, as in 1.2.3.4: 1.2.3.4.5"},
      {"product version", {.product_version = "1.x"},
       "the product version must be 1 to 4 numbers from 0 to 65535 separated by dots, as in 1.2.3.4: 1.x"},
      {"text not UTF-8", {.company = "Ac\xFFme"}, "the company is not valid UTF-8: Ac\xEF\xBF\xBDme"},
      {"original file name not UTF-8", {.original_filename = "\xFF"},
       "the original file name is not valid UTF-8: \xEF\xBF\xBD"},
      {"file version, named by the caller", {.file_version = "1.2.3.4.5", .field_names = labels},
       "File version must be 1 to 4 numbers from 0 to 65535 separated by dots, as in 1.2.3.4: 1.2.3.4.5"},
      {"text, named by the caller", {.company = "Ac\xFFme", .field_names = labels},
       "Company is not valid UTF-8: Ac\xEF\xBF\xBDme"},
      {"not an icon", {.icon_file = not_icon},
       "Not an icon file: " + not_icon + ": the header does not mark an icon (.ico) file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_identity_resources(c.identity);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.error);
  }
}

TEST(ApplicationIdentity, ReplacesIconGroupOneAndItsIconsAndKeepsTheRest) {
  // A launcher with two icon groups, a manifest and a version resource.
  const auto icon_group = [](std::initializer_list<std::uint16_t> ids) {
    std::vector<std::byte> group{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
                                 static_cast<std::byte>(ids.size()), std::byte{0}};
    for (const std::uint16_t id : ids) {
      const std::vector<std::byte> entry(12, std::byte{0});
      group.insert(group.end(), entry.begin(), entry.end());
      group.push_back(static_cast<std::byte>(id));
      group.push_back(std::byte{0});
    }
    return group;
  };
  const auto leaf = [](std::uint16_t type, std::uint16_t name, std::vector<std::byte> data) {
    return Resource{.type = ResourceId::number(type), .name = ResourceId::number(name), .language = 1033,
                    .data = std::move(data)};
  };
  // Filler that differs from both new images, so a surviving old icon can be told from a
  // replacement.
  const std::vector<std::byte> old_icon(8, std::byte{0x0F});
  // Group 1 owns icons 1 and 2, group 2 owns icon 3. All entries carry language 1033, which the
  // new resources are later expected to have as well.
  auto launcher = replace_resources(make_pe_image({}), {leaf(3, 1, old_icon), leaf(3, 2, old_icon),
                                                        leaf(3, 3, old_icon), leaf(14, 1, icon_group({1, 2})),
                                                        leaf(14, 2, icon_group({3})),
                                                        leaf(24, 1, {std::byte{'m'}}), leaf(16, 1, {std::byte{'v'}})});
  ASSERT_TRUE(launcher) << launcher.error().text();

  const ::pelorun::testing::ScratchDirectory scratch;
  const auto png = make_png_image(256, 256);
  const auto bitmap = make_bitmap_image(16, 16, 32);
  // Width and height are single bytes in an icon directory, so 256 is stored as 0.
  const std::string icon = write_icon(scratch, make_icon_file({{16, 16, 32, bitmap}, {0, 0, 32, png}}));
  auto made = make_identity_resources({.icon_file = icon, .product_name = "Frob"});
  ASSERT_TRUE(made) << made.error().text();
  auto image = apply_identity_resources(*launcher, *made);
  ASSERT_TRUE(image) << image.error().text();
  auto resources = read_resources(*image);
  ASSERT_TRUE(resources) << resources.error().text();

  // Icons 1 and 2 went with their group; icon 3 stays for group 2; the new
  // images follow as 4 and 5.
  EXPECT_EQ(count_of(*resources, 3), 3u);
  // The launcher also started with three icons (3 - 2 + 2 = 3), so the count alone proves little;
  // the ids and bytes checked here show which ones they are.
  ASSERT_NE(find(*resources, 3, 3), nullptr);
  EXPECT_EQ(find(*resources, 3, 3)->data, old_icon);
  ASSERT_NE(find(*resources, 3, 4), nullptr);
  EXPECT_EQ(find(*resources, 3, 4)->data, bitmap);
  EXPECT_EQ(find(*resources, 3, 4)->language, 1033);
  ASSERT_NE(find(*resources, 3, 5), nullptr);
  EXPECT_EQ(find(*resources, 3, 5)->data, png);
  ASSERT_NE(find(*resources, 14, 2), nullptr);
  EXPECT_EQ(find(*resources, 14, 2)->data, icon_group({3}));
  ASSERT_NE(find(*resources, 24, 1), nullptr);

  const Resource* group = find(*resources, 14, 1);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->language, 1033);
  // GRPICONDIR, then per image: width, height, colours, reserved, planes,
  // bit count, bytes, id.
  const auto le = [](std::uint32_t v, int n) {
    std::vector<std::byte> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
    }
    return out;
  };
  std::vector<std::byte> expected{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{2}, std::byte{0}};
  // Each entry adds 1+1+1+1+2+2+4+2 = 14 bytes, so the expected group is 6 + 2 * 14 = 34 bytes
  // long. Both tuples must have the same type for the list to compile, hence the u suffixes.
  for (const auto& [side, bytes, id] : {std::tuple{16u, bitmap.size(), 4u}, std::tuple{0u, png.size(), 5u}}) {
    for (const auto& part : {le(side, 1), le(side, 1), le(0, 1), le(0, 1), le(1, 2), le(32, 2),
                             le(static_cast<std::uint32_t>(bytes), 4), le(id, 2)}) {
      expected.insert(expected.end(), part.begin(), part.end());
    }
  }
  EXPECT_EQ(group->data, expected);

  // The launcher already had a version resource under name 1; a count of one shows that it was
  // replaced, not joined by a second.
  EXPECT_EQ(count_of(*resources, 16), 1u);
  const Resource* version = find(*resources, 16, 1);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->language, 1033);
  EXPECT_EQ(version_string(version->data, u"ProductName"), u"Frob");
}

TEST(ApplicationIdentity, WithoutAnIconTheIconsStay) {
  auto launcher = replace_resources(
      make_pe_image({}), {Resource{.type = ResourceId::number(3), .name = ResourceId::number(1), .data = {std::byte{1}}},
                          Resource{.type = ResourceId::number(14), .name = ResourceId::number(1), .data = {std::byte{2}}}});
  ASSERT_TRUE(launcher);
  auto made = make_identity_resources({.product_name = "Frob"});
  ASSERT_TRUE(made);
  auto image = apply_identity_resources(*launcher, *made);
  ASSERT_TRUE(image) << image.error().text();
  auto resources = read_resources(*image);
  ASSERT_TRUE(resources);
  // Two resources from the launcher plus the version resource, which it didn't have before.
  ASSERT_EQ(resources->size(), 3u);
  EXPECT_EQ(find(*resources, 3, 1)->data, std::vector<std::byte>{std::byte{1}});
  // One byte is too short to be a real icon group, yet it must come back unchanged when no new
  // icon is given.
  EXPECT_EQ(find(*resources, 14, 1)->data, std::vector<std::byte>{std::byte{2}});
  // No resource in this launcher sets a language, and the added version resource is expected to be
  // language-neutral, unlike the 1033 in the test above.
  EXPECT_EQ(find(*resources, 16, 1)->language, 0);
}

}  // namespace
}  // namespace pelorun
