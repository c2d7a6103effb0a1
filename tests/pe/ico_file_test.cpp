/*
 * Runs parse_icon_file and read_icon_file over icon files built in memory, and checks the images
 * they return or the exact text of the refusal. Good input comes from standard_icon, whose images
 * differ in size, colour depth and encoding. Bad input is built by a lambda for each case, often
 * by changing a few bytes at known offsets of a valid file. The byte counts and offsets in the
 * expected messages follow from that layout, so a change to the image builders shifts them too.
 * The last test goes through a scratch directory to check what the path adds to an error.
 */
#include "pe/ico_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "pe/test_images.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

using testing::IconEntry;
using testing::make_bitmap_image;
using testing::make_icon_file;
using testing::make_png_image;

// The last entry gives its width and height as 0: the directory stores each in one byte, and 0
// stands for 256. The 20 pixel wide image at 1 bit has rows of 20 bits, which a bitmap pads to 32.
std::vector<std::byte> standard_icon() {
  return make_icon_file({{16, 16, 32, make_bitmap_image(16, 16, 32)},
                         {32, 32, 8, make_bitmap_image(32, 32, 8)},
                         {48, 48, 4, make_bitmap_image(48, 48, 4)},
                         {20, 20, 1, make_bitmap_image(20, 20, 1)},
                         {0, 0, 32, make_png_image(256, 256)}});
}

TEST(IcoFile, ReadsEveryImageWithItsSizeDepthAndBytes) {
  const std::vector<std::byte> file = standard_icon();
  auto icon = parse_icon_file(file);
  ASSERT_TRUE(icon) << icon.error().text();
  struct Expected {
    std::uint16_t width, height, bits;
    bool png;
  };
  const std::vector<Expected> expected{
      {16, 16, 32, false}, {32, 32, 8, false}, {48, 48, 4, false}, {20, 20, 1, false}, {256, 256, 32, true}};
  // The loop indexes the images by position, so a wrong count has to end the test here.
  ASSERT_EQ(icon->images.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(icon->images[i].width, expected[i].width);
    EXPECT_EQ(icon->images[i].height, expected[i].height);
    EXPECT_EQ(icon->images[i].bit_count, expected[i].bits);
    EXPECT_EQ(icon->images[i].png, expected[i].png);
  }
  // A PNG image is handed back as the whole PNG stream that went in, signature included.
  EXPECT_EQ(icon->images[4].data, make_png_image(256, 256));
}

// Where a field of the file lies, for the damage cases.
constexpr std::size_t first_entry = 6;
// The header takes 6 bytes and each directory entry 16. Within an entry the width is at 0, the
// height at 1, the byte count at 8 and the image's offset at 12.
constexpr std::size_t second_entry = 6 + 16;

// Lowest byte first, as icon and bitmap headers store their numbers: 1128 (0x468) becomes 68 04 00
// 00. The four bytes must already lie within the file, since nothing here grows it.
void put32(std::vector<std::byte>& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    file[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  }
}

TEST(IcoFile, RefusesFilesThatAreNotIconsWithTheReason) {
  // Static, so that the lambdas below can use it without a capture. The messages count on its
  // layout: 6 + 2 * 16 = 38 bytes of header and directory, a first image of 40 + 1024 + 64 = 1128
  // bytes at 38, a second of 40 + 4096 + 128 = 4264 bytes at 1166, and the end at 5430.
  static const auto two_bitmaps = [] {
    return make_icon_file({{16, 16, 32, make_bitmap_image(16, 16, 32)}, {32, 32, 32, make_bitmap_image(32, 32, 32)}});
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::byte>()> make;
    const char* error;
  };
  // In a file of one image, that image starts at 6 + 16 = 22, so 22 + 12, 22 + 16 and 22 + 32 are
  // the bitmap header's planes, compression and palette count. In a PNG the width starts at byte
  // 16 and the bit depth is byte 24, so a cut to 20 bytes leaves no height.
  const std::vector<Case> cases{
      {"empty", [] { return std::vector<std::byte>{}; }, "too short for an icon header"},
      {"cursor type", [] { auto f = two_bitmaps(); f[2] = std::byte{2}; return f; },
       "the header does not mark an icon (.ico) file"},
      {"a PNG file", [] { return make_png_image(16, 16); }, "the header does not mark an icon (.ico) file"},
      {"no images", [] { return make_icon_file({}); }, "it holds no images"},
      {"count beyond the file", [] { auto f = make_icon_file({}); f[4] = std::byte{3}; return f; },
       "its directory lists 3 images, more than the file holds"},
      {"cut in the second image", [] { auto f = two_bitmaps(); f.resize(f.size() - 1); return f; },
       "image 2 lies outside the file (4264 bytes at offset 1166 of 5429)"},
      {"offset inside the directory", [] { auto f = two_bitmaps(); put32(f, first_entry + 12, 10); return f; },
       "image 1 lies outside the file (1128 bytes at offset 10 of 5430)"},
      {"offset past 4 GiB", [] { auto f = two_bitmaps(); put32(f, second_entry + 12, 0xFFFFFFF0); return f; },
       "image 2 lies outside the file (4264 bytes at offset 4294967280 of 5430)"},
      {"empty image", [] { auto f = two_bitmaps(); put32(f, first_entry + 8, 0); return f; },
       "image 1 lies outside the file (0 bytes at offset 38 of 5430)"},
      {"overlapping images",
       [] {
         // Both entries name the same bytes, each a valid image.
         auto f = two_bitmaps();
         // The byte count and offset of the first image, so both entries cover bytes 38 to 1165.
         put32(f, second_entry + 8, 1128);
         put32(f, second_entry + 12, 38);
         // The directory has to agree with the 16x16 bitmap it now points at; otherwise the sizes
         // would be a second reason to refuse the file.
         f[second_entry] = std::byte{16};
         f[second_entry + 1] = std::byte{16};
         return f;
       },
       "image 1 and image 2 overlap"},
      {"directory size unlike the bitmap's",
       [] { return make_icon_file({{24, 24, 32, make_bitmap_image(16, 16, 32)}}); },
       "image 1 is 24x24 in the icon's directory but its bitmap is 16x32 (twice the height, for the mask)"},
      {"directory size unlike the PNG's", [] { return make_icon_file({{0, 0, 32, make_png_image(128, 128)}}); },
       "image 1 is 256x256 in the icon's directory but 128x128 in its PNG data"},
      {"2 bits per pixel", [] { return make_icon_file({{16, 16, 2, make_bitmap_image(16, 16, 2)}}); },
       "image 1 has 2 bits per pixel; an icon's bitmap has 1, 4, 8, 16, 24 or 32"},
      {"compressed bitmap",
       [] { auto f = make_icon_file({{16, 16, 32, make_bitmap_image(16, 16, 32)}}); f[22 + 16] = std::byte{1}; return f; },
       "image 1 is a compressed bitmap; icons hold uncompressed ones"},
      {"two colour planes",
       [] { auto f = make_icon_file({{16, 16, 32, make_bitmap_image(16, 16, 32)}}); f[22 + 12] = std::byte{2}; return f; },
       "image 1 has 2 colour planes instead of 1"},
      {"bitmap without its mask",
       [] {
         auto image = make_bitmap_image(16, 16, 32);
         // The mask comes last, so this removes its final row: 16 bits padded to 4 bytes.
         image.resize(image.size() - 4);
         return make_icon_file({{16, 16, 32, image}});
       },
       "image 1 holds 1124 bytes, fewer than the 1128 its 16x16 32-bit bitmap and mask take"},
      {"palette larger than 4 bits index",
       [] { auto f = make_icon_file({{16, 16, 4, make_bitmap_image(16, 16, 4)}}); put32(f, 22 + 32, 17); return f; },
       "image 1 has a palette of 17 colours, more than 4 bits can index"},
      {"neither PNG nor bitmap",
       [] { return make_icon_file({{16, 16, 32, std::vector<std::byte>(64, std::byte{0x55})}}); },
       "image 1 is neither a PNG nor a bitmap"},
      {"PNG cut in its header",
       [] { auto png = make_png_image(16, 16); png.resize(20); return make_icon_file({{16, 16, 32, png}}); },
       "image 1 is a PNG without a valid header"},
      {"PNG with a 3-bit RGBA depth",
       [] { auto png = make_png_image(16, 16); png[24] = std::byte{3}; return make_icon_file({{16, 16, 32, png}}); },
       "image 1 is a PNG of colour type 6 with an invalid bit depth of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> file = c.make();
    auto icon = parse_icon_file(file);
    ASSERT_FALSE(icon);
    EXPECT_EQ(icon.error().text(), c.error);
    EXPECT_EQ(icon.error().kind(), ErrorKind::invalid_data);
  }
}

TEST(IcoFile, ReadingNamesTheFile) {
  const testing::ScratchDirectory scratch;
  const std::vector<std::byte> good = standard_icon();
  const std::string good_path =
      scratch.write("app.ico", std::string_view(reinterpret_cast<const char*>(good.data()), good.size()));
  auto icon = read_icon_file(good_path);
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(icon->images.size(), 5u);

  const std::string text_path = scratch.write("notes.ico", "just some text\n");
  auto text = read_icon_file(text_path);
  ASSERT_FALSE(text);
  // The path goes in front of the same reason that parse_icon_file gives for the bytes alone.
  EXPECT_EQ(text.error().text(), "Not an icon file: " + text_path + ": the header does not mark an icon (.ico) file");

  auto missing = read_icon_file(scratch.file("missing.ico"));
  ASSERT_FALSE(missing);
  // A file that cannot be opened keeps a kind of its own, apart from the invalid_data of a bad
  // icon.
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_TRUE(missing.error().text().starts_with("Cannot read icon " + scratch.file("missing.ico") + ": "))
      << missing.error().text();
}

}  // namespace
}  // namespace pelorun
