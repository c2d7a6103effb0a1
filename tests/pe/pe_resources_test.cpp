/*
 * Checks the PE checksum and the reading and rewriting of an image's resource tree. The images
 * come from make_pe_image, and the damage cases write single header or tree fields at fixed
 * offsets with put16 and put32. A rewritten image is checked twice: its raw fields through
 * read_pe_fields, and its resources by reading them back and comparing them with what was put in,
 * in sorted order. The refusal tests match the full error text. The limits on entries and bytes
 * are approached from both sides, so that input just inside them has to keep working.
 */
#include "pe/pe_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "pe/pe_image.h"
#include "pe/test_images.h"

namespace pelorun {
namespace {

using testing::make_pe_image;
using testing::read_pe_fields;
using testing::TestImageOptions;

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

// Each value becomes one byte, not one word; two neighbours form a little-endian word of the
// checksum, so 0x01, 0x02 is 0x0201.
std::vector<std::byte> words(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) {
    out.push_back(static_cast<std::byte>(v));
  }
  return out;
}

// The field is the offset of the four checksum bytes that count as zero. An offset past the end,
// such as 100 in the cases below, leaves every byte in the sum.
std::uint32_t checksum_of(std::span<const std::byte> bytes, std::uint64_t field) {
  PeChecksum checksum(field);
  checksum.add(bytes);
  return checksum.value();
}

TEST(PeChecksum, SumsWordsWithEndAroundCarryPlusTheLength) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::uint64_t field;
    std::uint32_t expected;
  };
  // Words are added in 16 bits, a carry out of the top is added back at the bottom, and the file's
  // length is added last without folding. For two words of 0xFFFF the sum 0x1FFFE folds to 0xFFFE
  // + 1 = 0xFFFF, plus 4 bytes of length. For three bytes 01 02 03 it is 0x0201 + 0x0003 = 0x0204,
  // plus 3.
  const std::vector<Case> cases{
      {"two words", words({0x01, 0x00, 0x02, 0x00}), 100, 3 + 4},
      {"carry folds back in", words({0xFF, 0xFF, 0xFF, 0xFF}), 100, 0xFFFF + 4},
      {"carry over many words", words({0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00}), 100, 0x0001 + 0x0001 + 6},
      {"odd length: the last byte is a low half", words({0x01, 0x02, 0x03}), 100, 0x0204 + 3},
      {"the field counts as zero", words({0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x00}), 0, 1 + 6},
      {"the field off a word boundary", words({0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0x00}), 1, 1 + 6},
      {"empty", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checksum_of(c.bytes, c.field), c.expected);
  }
}

TEST(PeChecksum, PiecesSumAsTheWhole) {
  // An odd length, so the final byte is half a word however the pieces are cut.
  std::vector<std::byte> bytes(1001);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::byte>((i * 131 + 7) & 0xFF);
  }
  const std::uint32_t whole = checksum_of(bytes, 64);
  // The splits around 64 to 68 cut before, inside and after the checksum field, and the odd ones
  // leave half a word to be joined with the next piece. A second cut at the same place makes the
  // middle piece empty, and one a byte later makes it a single byte.
  for (const std::size_t split : {1, 2, 3, 63, 64, 65, 66, 67, 68, 500, 1000}) {
    for (const std::size_t second : {split, split + 1, split + 3}) {
      SCOPED_TRACE(std::to_string(split) + "/" + std::to_string(second));
      PeChecksum checksum(64);
      const std::span all(bytes);
      // The last split plus 3 would be 1003, past the 1001 bytes.
      const std::size_t end = std::min(second, bytes.size());
      checksum.add(all.first(split));
      checksum.add(all.subspan(split, end - split));
      checksum.add(all.subspan(end));
      EXPECT_EQ(checksum.value(), whole);
    }
  }
}

// Type, name and language identify a resource; its data and code page do not take part. The tuple
// holds references, so it must not outlive the resource.
auto key_of(const Resource& r) { return std::tie(r.type, r.name, r.language); }

// Takes its own copy to sort, so the caller's list keeps the order in which the resources were
// read or written.
std::vector<Resource> sorted(std::vector<Resource> resources) {
  std::ranges::sort(resources, [](const Resource& a, const Resource& b) { return key_of(a) < key_of(b); });
  return resources;
}

// Compares without regard to order; a test that cares about the order checks it separately. The
// ASSERT leaves only this function, and the calling test goes on after it.
void expect_same_resources(const std::vector<Resource>& actual, const std::vector<Resource>& expected) {
  const auto a = sorted(actual);
  const auto e = sorted(expected);
  ASSERT_EQ(a.size(), e.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(a[i].type == e[i].type);
    EXPECT_TRUE(a[i].name == e[i].name);
    EXPECT_EQ(a[i].language, e[i].language);
    EXPECT_EQ(a[i].code_page, e[i].code_page);
    EXPECT_EQ(a[i].data, e[i].data);
  }
}

Resource resource(ResourceId type, ResourceId name, std::uint16_t language, std::string_view data,
                  std::uint32_t code_page = 0) {
  return Resource{.type = std::move(type), .name = std::move(name), .language = language, .code_page = code_page,
                  .data = bytes_of(data)};
}

TEST(PeResources, ReadsAHandMadeTree) {
  const auto image = make_pe_image({.sections = {{".text"}, {".rsrc", true}}});
  auto resources = read_resources(image);
  // The tree built into the fixture holds one leaf: type 16, name 1, language 1033, three bytes of
  // data.
  ASSERT_TRUE(resources) << resources.error().text();
  expect_same_resources(*resources, {resource(ResourceId::number(16), ResourceId::number(1), 1033, "abc")});

  // An image with no resource directory is no error; it reads as an empty list.
  auto none = read_resources(make_pe_image({}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST(PeResources, RoundTripsNamesNumbersLanguagesAndData) {
  // Given out of order on purpose: the writer has to sort them into a tree. CONFIG appears in two
  // languages, which share one type and one name directory. The code page 65001 has to survive as
  // well, and so does data of length 0, both in the middle of the tree and at its end.
  const std::vector<Resource> resources{
      resource(ResourceId::name(u"TYPELIB"), ResourceId::number(1), 0, "named type"),
      resource(ResourceId::number(24), ResourceId::number(1), 1033, "<assembly/>", 65001),
      resource(ResourceId::number(10), ResourceId::name(u"CONFIG"), 1033, "english"),
      resource(ResourceId::number(10), ResourceId::name(u"CONFIG"), 1031, "deutsch"),
      resource(ResourceId::number(10), ResourceId::name(u"ALPHA"), 0, ""),
      resource(ResourceId::number(10), ResourceId::number(7), 0, std::string(5000, 'x')),
      resource(ResourceId::number(3), ResourceId::number(65535), 0, "odd length"),
      resource(ResourceId::number(65535), ResourceId::number(1), 0, ""),  // empty, and last in the tree
  };
  auto image = replace_resources(make_pe_image({}), resources);
  ASSERT_TRUE(image) << image.error().text();
  auto read = read_resources(*image);
  ASSERT_TRUE(read) << read.error().text();
  expect_same_resources(*read, resources);
  // The loader searches names before numbers, each in order.
  EXPECT_TRUE((*read)[0].type == ResourceId::name(u"TYPELIB"));
  // After the named type the numbers follow in rising order, so type 3 comes before 10, 24 and
  // 65535, although it was passed in later than the first two of these.
  EXPECT_TRUE((*read)[1].type == ResourceId::number(3));
}

TEST(PeResources, PlacesTheTreeLastAndKeepsTheHeadersTrue) {
  struct Case {
    const char* name;
    TestImageOptions options;
    bool in_place;
  };
  // The tree replaces the old section only where that section is the last one. With .reloc behind
  // it, the old section stays where it is and another .rsrc is added, so the image then has two
  // sections of that name and the resource directory points at the last. An overlay does not count
  // as a section and does not prevent the replacement.
  const std::vector<Case> cases{
      {"no resources yet", {}, false},
      {"no resources yet, PE32", {.pe32 = true}, false},
      {"resources last", {.sections = {{".text"}, {".rsrc", true}}}, true},
      {"resources before relocations", {.sections = {{".text"}, {".rsrc", true}, {".reloc"}}}, false},
      {"an overlay after the sections", {.sections = {{".text"}, {".rsrc", true}}, .overlay = bytes_of("OVERLAY")},
       true},
  };
  const std::vector<Resource> resources{resource(ResourceId::number(16), ResourceId::number(1), 0,
                                                 std::string(3000, 'v'))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = make_pe_image(c.options);
    auto image = replace_resources(original, resources);
    ASSERT_TRUE(image) << image.error().text();
    const auto before = read_pe_fields(original);
    const auto after = read_pe_fields(*image);

    // The checks below index the sections by position and take the last, so the count has to be
    // right first.
    ASSERT_EQ(after.section_count, before.section_count + (c.in_place ? 0 : 1));
    const auto& last = after.sections.back();
    EXPECT_EQ(last.name, ".rsrc");
    EXPECT_EQ(after.resource_rva, last.virtual_address);
    EXPECT_GE(last.virtual_size, 3000u);
    EXPECT_EQ(after.resource_size, last.virtual_size);
    // The size in the file is rounded up to the file alignment of 0x200, the address in memory to
    // the section alignment of 0x1000. The virtual size is the unrounded one, which is why the raw
    // size may be larger.
    EXPECT_EQ(last.raw_size % 0x200, 0u);
    EXPECT_GE(last.raw_size, last.virtual_size);
    EXPECT_EQ(last.virtual_address % 0x1000, 0u);
    // The image's size in memory is the end of its last section rounded up to a whole 0x1000; an
    // end of 0x3C10, for example, gives 0x4000.
    EXPECT_EQ(after.size_of_image, (last.virtual_address + last.virtual_size + 0xFFF) / 0x1000 * 0x1000);
    // The other sections and their bytes stay where they were.
    for (std::size_t i = 0; i + (c.in_place ? 1 : 0) < before.sections.size(); ++i) {
      EXPECT_EQ(after.sections[i].raw_offset, before.sections[i].raw_offset);
      EXPECT_TRUE(std::ranges::equal(std::span(*image).subspan(after.sections[i].raw_offset, 0x200),
                                     std::span(original).subspan(before.sections[i].raw_offset, 0x200)));
    }
    // A section replaced in place was already part of the total, so its old raw size comes off
    // before the new one is added.
    const std::uint32_t old_raw = c.in_place ? before.sections.back().raw_size : 0;
    EXPECT_EQ(after.size_of_initialized_data, before.size_of_initialized_data - old_raw + last.raw_size);
    // The overlay moves along and stays directly behind the last section's raw data, with no gap
    // and nothing after it.
    EXPECT_EQ(image->size(), last.raw_offset + last.raw_size + c.options.overlay.size());
    EXPECT_TRUE(std::ranges::equal(std::span(*image).last(c.options.overlay.size()), c.options.overlay));
    auto headers = parse_pe_image(*image);
    ASSERT_TRUE(headers) << headers.error().text();
    // The checksum is taken over the final bytes, overlay included, so it has to be written after
    // every other change.
    EXPECT_EQ(after.checksum, checksum_of(*image, headers->checksum_offset));
    auto read = read_resources(*image);
    ASSERT_TRUE(read) << read.error().text();
    expect_same_resources(*read, resources);
  }
}

void put32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  }
}

// The hand-made tree of the fixture sits in the second section, at 0x400;
// the first section's header is at 0x148 (0x138 in PE32).
constexpr std::size_t tree_at = 0x400;
// The fixture's PE signature is at 0x40 and its optional header at 0x58. In PE32+ that header is
// 112 + 16 * 8 = 240 bytes long, which gives 0x148; the 32-bit one is 16 bytes shorter.
constexpr std::size_t first_section_header = 0x148;

void put16(std::vector<std::byte>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::byte>(value & 0xFF);
  bytes[at + 1] = static_cast<std::byte>(value >> 8);
}

// A tree of one type (16) and one name (1) whose language directory has
// `languages` entries (1, 2, ...), all pointing at one data entry of `size`
// bytes at the first section's RVA; the type is named by `type_name` when
// it is not empty.
std::vector<std::byte> image_sharing_one_leaf(std::size_t languages, std::uint32_t size,
                                              std::u16string_view type_name = {}) {
  // Offsets within the tree: the root at 0x00, the name directory at 0x18 and the language
  // directory at 0x30, each 16 bytes plus 8 for an entry. The data entry follows the languages and
  // the name follows the data entry. With two languages that is 0x50 and 0x60. The whole has to
  // fit the section's 0x200 bytes.
  auto image = make_pe_image({.sections = {{".text"}, {".rsrc", true}}});
  const std::size_t data_entry = 0x40 + 8 * languages;
  const std::size_t name_at = data_entry + 16;
  // Clears the ready-made tree first, so that every count and field not written below is zero.
  std::fill(image.begin() + tree_at, image.begin() + tree_at + 0x200, std::byte{0});
  // Writes a directory of numbered entries: their count at +14, then for each entry its id and its
  // target. Ids rise by one, while the target is the same for all. A target with the top bit set
  // is another directory; without it, a data entry.
  const auto directory = [&](std::size_t at, std::size_t count, std::uint32_t id, std::uint32_t target) {
    put16(image, tree_at + at + 14, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      put32(image, tree_at + at + 16 + 8 * i, id + static_cast<std::uint32_t>(i));
      put32(image, tree_at + at + 20 + 8 * i, target);
    }
  };
  directory(0x00, 1, 16, 0x80000018);
  directory(0x18, 1, 1, 0x80000030);
  directory(0x30, languages, 1, static_cast<std::uint32_t>(data_entry));
  // Unlike the offsets inside the tree, the data's place is an address in the loaded image, here
  // the start of the first section.
  put32(image, tree_at + data_entry, 0x1000);
  put32(image, tree_at + data_entry + 4, size);
  if (!type_name.empty()) {
    put16(image, tree_at + 12, 1);  // one named entry, no numbered ones
    put16(image, tree_at + 14, 0);
    // The top bit marks the id as the offset of a string. The string starts with its length in
    // UTF-16 units and has no terminator.
    put32(image, tree_at + 16, 0x80000000 | static_cast<std::uint32_t>(name_at));
    put16(image, tree_at + name_at, static_cast<std::uint16_t>(type_name.size()));
    for (std::size_t i = 0; i < type_name.size(); ++i) {
      put16(image, tree_at + name_at + 2 + 2 * i, static_cast<std::uint16_t>(type_name[i]));
    }
  }
  return image;
}

TEST(PeResources, CopiesNoMoreBytesThanTheFileHolds) {
  // The fixture's file is 0x600 bytes; the shared leaf's data is the first
  // section's 0x200.
  struct Case {
    const char* name;
    std::vector<std::byte> image;
    std::size_t resources;  // read, or 0 for the refusal
  };
  const std::u16string long_name(150, u'N');
  // Each resource read gets its own copy of the data, so sharing a leaf multiplies it: two copies
  // of 0x200 are 1024 bytes and fit in the file's 1536, four are 2048 and do not. The copied type
  // name counts as well, which is how empty leaves can exceed the limit too.
  const std::vector<Case> cases{
      {"two entries sharing a leaf", image_sharing_one_leaf(2, 0x200), 2},
      {"four entries sharing a leaf", image_sharing_one_leaf(4, 0x200), 0},
      {"a short name over five empty leaves", image_sharing_one_leaf(5, 0, u"TYPE"), 5},
      {"a long name over five empty leaves", image_sharing_one_leaf(5, 0, long_name), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_resources(c.image);
    // The error text is read only after the check that there is an error, since EXPECT_FALSE lets
    // the test go on.
    if (c.resources == 0) {
      EXPECT_FALSE(read);
      if (!read) {
        EXPECT_EQ(read.error().text(),
                  "the resource tree is damaged: its resources take more bytes than the file holds");
      }
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->size(), c.resources);
  }
}

TEST(PeResources, RefusesImagesItCannotReadOrRewrite) {
  struct Case {
    const char* name;
    std::function<std::vector<std::byte>()> make;
    const char* error;
  };
  const auto with_tree = [] { return make_pe_image({.sections = {{".text"}, {".rsrc", true}}}); };
  // In the ready-made tree the root's entry has its target at 20, the name directory's entry is at
  // 0x28, and the data entry is at 0x48. A target of 0x80000000 is offset 0 with the directory
  // bit, the root itself. Data at 0x2000 + 0x1FF starts on the section's last byte, so its three
  // bytes end two past the file. Four section headers end at 0x148 + 160 = 0x1E8, and a fifth
  // would pass the first raw data at 0x200.
  const std::vector<Case> cases{
      {"text", [] { return bytes_of("just some text, long enough for a DOS header's place of the PE offset....."); },
       "not a Windows executable: no MZ header"},
      {"cut in the DOS header", [] { return bytes_of("MZ but nothing more"); },
       "not a Windows executable: the DOS header is cut short"},
      {"no PE signature", [] { auto i = make_pe_image({}); i[0x41] = std::byte{'X'}; return i; },
       "not a Windows executable: no PE signature"},
      {"section outside the file", [] { auto i = make_pe_image({}); i.resize(0x300); return i; },
       "not a Windows executable: section 1 lies outside the file"},
      {"signed", [] { return make_pe_image({.is_signed = true}); }, "it is signed; remove the signature first"},
      {"no room for a section header",
       [] { return make_pe_image({.sections = {{".a"}, {".b"}, {".c"}, {".d"}}}); },
       "its headers have no room for another section"},
      {"a directory that holds itself", [&] { auto i = with_tree(); put32(i, tree_at + 20, 0x80000000); return i; },
       "the resource tree is damaged: a directory is reached twice"},
      {"a directory past the section", [&] { auto i = with_tree(); put32(i, tree_at + 20, 0x80000F00); return i; },
       "the resource tree is damaged: a directory lies outside the tree"},
      {"data past the file", [&] { auto i = with_tree(); put32(i, tree_at + 0x48, 0x2000 + 0x1FF); return i; },
       "the resource tree is damaged: a resource's data lies outside the file"},
      {"a leaf at the second level", [&] { auto i = with_tree(); put32(i, tree_at + 0x28 + 4, 0x48); return i; },
       "the resource tree is damaged: a leaf is not at the third level"},
      {"an empty leaf in a section without raw data, its offset past the file",
       [&] {
         // The header fields at +16 and +20 are the section's raw size and raw offset. The leaf
         // then points to that section with a size of 0: there is nothing to copy, but its place
         // in the file is still checked.
         auto i = with_tree();
         put32(i, first_section_header + 16, 0);
         put32(i, first_section_header + 20, 0xFFFFFF00);
         put32(i, tree_at + 0x48, 0x1000);
         put32(i, tree_at + 0x48 + 4, 0);
         return i;
       },
       "the resource tree is damaged: a resource's data lies outside the file"},
      {"a file alignment of 256 MiB", [&] { auto i = with_tree(); put32(i, 0x58 + 36, 0x10000000); return i; },
       "not a Windows executable: the file alignment is larger than 64 KiB"},
      {"a section ending at 4 GiB in memory",
       [] {
         // The fields at +8 and +12 are the virtual size and address. 0xFFFFF000 + 0x1000 is
         // exactly 2^32, so the next section would have no 32-bit address left; in 32-bit
         // arithmetic the sum would be 0.
         auto i = make_pe_image({});
         put32(i, first_section_header + 8, 0x1000);
         put32(i, first_section_header + 12, 0xFFFFF000);
         return i;
       },
       "the resources make it larger than 4 GiB"},
      {"a section ending past 4 GiB in memory, PE32",
       [] {
         // The 32-bit header table starts 16 bytes earlier. Here the sum passes 2^32 and would
         // wrap to 0x1000, which looks like an ordinary address.
         auto i = make_pe_image({.pe32 = true});
         put32(i, first_section_header - 16 + 8, 0x2000);
         put32(i, first_section_header - 16 + 12, 0xFFFFF000);
         return i;
       },
       "the resources make it larger than 4 GiB"},
  };
  // Read, then rewrite, as the packer does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> original = c.make();
    auto read = read_resources(original);
    // A case may be refused at either step. Damage to the tree or headers can already stop the
    // reading; an image that reads well must then fail in the rewrite, with the same expected
    // text.
    if (!read) {
      EXPECT_EQ(read.error().text(), c.error);
      continue;
    }
    auto image = replace_resources(original, {resource(ResourceId::number(16), ResourceId::number(1), 0, "v")});
    EXPECT_FALSE(image);
    if (!image) {
      EXPECT_EQ(image.error().text(), c.error);
    }
  }
}

TEST(PeResources, ReplacesTheResourceSectionOnlyWhenNothingElseLiesInIt) {
  // The fixture's resource section is last; here its raw data also holds
  // the headers or another section's, which a new tree in its place would
  // overwrite.
  constexpr std::size_t resource_section_header = first_section_header + 40;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> change;
    const char* error;  // empty: a new section is added
  };
  const std::vector<Case> cases{
      {"its raw data starts at the file's start",
       [](auto& i) {
         // The section now claims the whole file, headers included, so its place cannot be reused.
         // Adding a section instead fails as well, because raw data that starts at 0 leaves the
         // header table no space to grow.
         put32(i, resource_section_header + 16, 0x600);
         put32(i, resource_section_header + 20, 0);
       },
       "its headers have no room for another section"},
      {"another section's raw data lies within it", [](auto& i) { put32(i, first_section_header + 20, 0x400); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto original = make_pe_image({.sections = {{".text"}, {".rsrc", true}}});
    c.change(original);
    auto image = replace_resources(original, {resource(ResourceId::number(16), ResourceId::number(1), 0, "v")});
    if (*c.error != '\0') {
      EXPECT_FALSE(image);
      if (!image) {
        EXPECT_EQ(image.error().text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(image) << image.error().text();
    // The tree went into a third section, although the old resource section was the last one.
    EXPECT_EQ(read_pe_fields(*image).section_count, 3);
    // Every byte of the sections' raw data stays.
    EXPECT_TRUE(std::ranges::equal(std::span(*image).subspan(0x200, 0x400), std::span(original).subspan(0x200, 0x400)));
    auto read = read_resources(*image);
    ASSERT_TRUE(read) << read.error().text();
    expect_same_resources(*read, {resource(ResourceId::number(16), ResourceId::number(1), 0, "v")});
  }
}

TEST(PeResources, RefusesADirectoryOfMoreThan65535EntriesOfAKind) {
  // The named and the numbered entries each have a 16-bit count.
  const auto numbers = [](std::size_t count, const auto& make) {
    std::vector<Resource> resources;
    for (std::size_t i = 0; i < count; ++i) {
      resources.push_back(make(static_cast<std::uint16_t>(i)));
    }
    return resources;
  };
  struct Case {
    const char* name;
    std::vector<Resource> resources;
    bool refused;
  };
  // One entry for every 16-bit value makes 65536, one more than a count can hold, and the first
  // cases try this at the type, name and language level in turn. The named ones are strings of a
  // single UTF-16 unit. The last case has 65536 entries in one directory too, but 65535 of them
  // are numbered and one is named, so each count still fits.
  const std::vector<Case> cases{
      {"65536 numbered types",
       numbers(65536, [](std::uint16_t i) { return resource(ResourceId::number(i), ResourceId::number(1), 0, ""); }),
       true},
      {"65536 numbered names",
       numbers(65536, [](std::uint16_t i) { return resource(ResourceId::number(3), ResourceId::number(i), 0, ""); }),
       true},
      {"65536 languages",
       numbers(65536, [](std::uint16_t i) { return resource(ResourceId::number(3), ResourceId::number(1), i, ""); }),
       true},
      {"65536 named names",
       numbers(65536,
               [](std::uint16_t i) {
                 return resource(ResourceId::number(6), ResourceId::name(std::u16string(1, char16_t(i))), 0, "");
               }),
       true},
      {"65535 numbered names and one named one",
       [&] {
         auto r = numbers(65535, [](std::uint16_t i) {
           return resource(ResourceId::number(3), ResourceId::number(i), 0, "");
         });
         r.push_back(resource(ResourceId::number(3), ResourceId::name(u"N"), 0, ""));
         return r;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = replace_resources(make_pe_image({}), c.resources);
    if (c.refused) {
      EXPECT_FALSE(image);
      if (!image) {
        EXPECT_EQ(image.error().text(),
                  "a resource directory would hold more than 65535 names or more than 65535 numbers");
      }
      continue;
    }
    ASSERT_TRUE(image) << image.error().text();
    auto read = read_resources(*image);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->size(), c.resources.size());
  }
}

TEST(PeResources, RefusesToWriteATreeItWouldRefuseToRead) {
  // Each leaf carries its type's name: a long one over many small leaves
  // takes more than the tree does.
  std::vector<Resource> resources;
  // In the tree the name is stored once and a leaf costs about 24 bytes, an 8-byte entry and a
  // 16-byte data entry, so 2000 leaves take some 48,000 bytes. Read back, each would carry 200
  // units of name, 400 bytes, or 800,000 in all.
  for (std::uint16_t language = 0; language < 2000; ++language) {
    resources.push_back(resource(ResourceId::name(std::u16string(200, u'T')), ResourceId::number(1), language, ""));
  }
  auto image = replace_resources(make_pe_image({}), resources);
  // The writer applies the reader's limit beforehand, so it does not hand out an image whose
  // resources read_resources would then reject.
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "its resources' names and data would take more bytes than the file holds");
}

}  // namespace
}  // namespace pelorun
