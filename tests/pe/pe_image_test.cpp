/*
 * Checks how a PE image's headers are read, from a span by parse_pe_image and from an open file by
 * read_pe_image, and how has_pe_signatures makes its shorter check by path. Each image starts as
 * the valid one from minimal_pe_image. The first test compares the parsed fields for the 32-bit
 * and the 64-bit layout; the parameterized one damages a single header and expects both readers to
 * refuse it with the same message. The byte offsets written out in the cases rely on where the
 * builder puts the headers.
 */
#include "pe/pe_image.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/pe_builder.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

// A view and not a copy: the string has to stay alive and unchanged for as long as the span is
// used.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(PeImage, ReadsTheHeadersOfBothLayouts) {
  // The optional header at 0x98; its data directories 16 bytes earlier in a
  // 32-bit image, the section table after 16 directories of either.
  const struct {
    std::string name;
    bool pe32;
    std::uint16_t machine;
    std::uint32_t data_directories_offset;
    std::uint32_t section_table_offset;
    std::uint16_t subsystem;  // at the same offset in both
  } cases[] = {
      {"pe32_plus", false, 0x8664, 0x98 + 112, 0x98 + 112 + 128, pe_subsystem_windows_console},
      {"pe32", true, 0x14C, 0x98 + 96, 0x98 + 96 + 128, pe_subsystem_windows_gui},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file =
        testing::minimal_pe_image({.section_raw_offset = 0x400, .section_raw_size = 0x600, .pe32 = c.pe32,
                                   .subsystem = c.subsystem});
    testing::set_security_directory(file, 0x1000, 0x48);
    auto image = parse_pe_image(bytes_of(file));
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_EQ(image->is_pe32_plus, !c.pe32);
    EXPECT_EQ(image->machine, c.machine);
    // The offsets build on each other: the 4-byte signature at 0x80 puts the COFF header at 0x84,
    // and its 20 bytes put the optional header at 0x98.
    EXPECT_EQ(image->nt_headers_offset, 0x80u);
    EXPECT_EQ(image->coff_header_offset, 0x84u);
    EXPECT_EQ(image->optional_header_offset, 0x98u);
    // The checksum is 64 bytes into the optional header in both layouts; the fields that differ in
    // width lie before and after it without moving it.
    EXPECT_EQ(image->checksum_offset, 0x98u + 64);
    EXPECT_EQ(image->data_directories_offset, c.data_directories_offset);
    EXPECT_EQ(image->section_table_offset, c.section_table_offset);
    EXPECT_EQ(image->size_of_headers, 0x400u);
    EXPECT_EQ(image->section_alignment, 0x1000u);
    EXPECT_EQ(image->file_alignment, 0x200u);
    EXPECT_EQ(image->size_of_image, 0x2000u);
    EXPECT_EQ(image->subsystem, c.subsystem);
    EXPECT_EQ(image->data_directories.size(), 16u);
    ASSERT_EQ(image->sections.size(), 1u);
    EXPECT_EQ(image->sections[0].name, ".text");
    EXPECT_EQ(image->sections[0].header_offset, c.section_table_offset);
    EXPECT_EQ(image->sections[0].raw_offset, 0x400u);
    // The section's raw data starts at 0x400 and takes 0x600 bytes, so the first byte after it is
    // 0xA00.
    EXPECT_EQ(image->end_of_raw_data(), 0xA00u);
    EXPECT_EQ(image->security_directory().address, 0x1000u);
    EXPECT_EQ(image->security_directory().size, 0x48u);
    // The security directory is entry 4 of the table, and each entry is 8 bytes: a 32-bit address
    // and a 32-bit size.
    EXPECT_EQ(image->directory_entry_offset(pe_security_directory), c.data_directories_offset + 4 * 8);
    // The section is mapped at 0x1000 for its 0x600 bytes.
    EXPECT_EQ(image->section_at(0x1000), &image->sections[0]);
    EXPECT_EQ(image->section_at(0x15FF), &image->sections[0]);
    // The end is exclusive: 0x1000 + 0x600 = 0x1600 is the first address outside, although the
    // section's alignment reserves memory up to 0x2000.
    EXPECT_EQ(image->section_at(0x1600), nullptr);
    EXPECT_EQ(image->section_at(0xFFF), nullptr);
  }
}

// The damage function gets a valid image and may edit, cut or replace it. The name becomes part of
// the test's name, where GoogleTest takes only letters, digits and underscores.
struct BrokenHeader {
  std::string name;
  std::function<void(std::string&)> damage;
  std::string message;
};

class PeImageRefuses : public ::testing::TestWithParam<BrokenHeader> {};

TEST_P(PeImageRefuses, TheBrokenHeader) {
  std::string file = testing::minimal_pe_image();
  GetParam().damage(file);
  auto parsed = parse_pe_image(bytes_of(file));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(), "not a Windows executable: " + GetParam().message);
  EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_data);

  // The file reader agrees with the span parser.
  testing::ScratchDirectory scratch;
  // The same bytes go through a real file, so a check made in only one of the two readers shows up
  // as a different message.
  auto opened = File::open_for_reading(scratch.write("image.exe", file));
  ASSERT_TRUE(opened.has_value());
  auto read = read_pe_image(*opened, file.size());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), parsed.error().text());
}

// Offsets used here: 0x3C holds the position of the PE signature, 0x86 the section count, 0x94 the
// optional header's size and 0x98 its magic. An offset of 0xFFFFFFF8 would wrap round if the
// header sizes were added in 32 bits. A size of 0xE0 = 224 is 96 + 128, while PE32+ needs 112 +
// 128 = 240. The table of 97 sections ends at 0x188 + 97 * 40 = 0x10B0, inside the 0x1400 bytes,
// so only the limit on the count can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeImageRefuses,
    ::testing::Values(
        BrokenHeader{"ShorterThanDosHeader", [](std::string& f) { f.resize(63); },
                     "the DOS header is cut short"},
        BrokenHeader{"NoMz", [](std::string& f) { f[0] = 'Z'; }, "no MZ header"},
        BrokenHeader{"Empty", [](std::string& f) { f.clear(); }, "no MZ header"},
        BrokenHeader{"NtHeadersPastTheEnd", [](std::string& f) { f[0x3D] = '\x7F'; },
                     "the headers run past the end of the file"},
        BrokenHeader{"NtHeadersOffsetNearFourGigabytes", [](std::string& f) { f.replace(0x3C, 4, "\xF8\xFF\xFF\xFF"); },
                     "the headers run past the end of the file"},
        BrokenHeader{"NoPeSignature", [](std::string& f) { f[0x81] = 'X'; }, "no PE signature"},
        BrokenHeader{"RomImageMagic", [](std::string& f) { f[0x98] = '\x07'; f[0x99] = '\x01'; },
                     "unknown optional header magic 263"},
        BrokenHeader{"NoOptionalHeader", [](std::string& f) { f[0x94] = 0; f[0x95] = 0; }, "no optional header"},
        BrokenHeader{"OptionalHeaderTooShort", [](std::string& f) { f[0x94] = 100; f[0x95] = 0; },
                     "the optional header is cut short"},
        // Long enough for the 32-bit layout's directories, not for PE32+'s.
        BrokenHeader{"OptionalHeaderOfPe32Size", [](std::string& f) { f[0x94] = '\xE0'; f[0x95] = 0; },
                     "the data directories do not fit the optional header"},
        BrokenHeader{"Pe32OptionalHeaderTooShort",
                     [](std::string& f) {
                       // Swaps in a 32-bit image, whose fixed part is 96 bytes long; a size of 90
                       // is too short even for that.
                       f = testing::minimal_pe_image({.pe32 = true});
                       f[0x94] = 90;
                     },
                     "the optional header is cut short"},
        BrokenHeader{"SeventeenDirectories", [](std::string& f) { f[0x98 + 108] = 17; },
                     "the data directories do not fit the optional header"},
        BrokenHeader{"SectionTablePastTheEnd", [](std::string& f) { f[0x86] = 90; f.resize(0x200); },
                     "the headers run past the end of the file"},
        BrokenHeader{"NinetySevenSections", [](std::string& f) { f[0x86] = 97; f.resize(0x1400); },
                     "more than 96 sections"}),
    [](const auto& info) { return info.param.name; });

// What --exec and --launcher are checked with: the two signatures alone.
TEST(PeSignatures, AreMzAtTheStartAndPeWhereTheDosHeaderPoints) {
  // The smallest input that passes: 2 + 58 bytes reach 0x3C, the next four point to 0x40, and the
  // signature there ends at 68. The explicit length of 8 keeps the zero bytes, which would
  // otherwise end the literal.
  const std::string stand_in = "MZ" + std::string(58, '\0') + std::string("\x40\0\0\0PE\0\0", 8);
  // Still a whole image, but its DOS header now points at 0x40, where no signature lies.
  std::string pe_moved = testing::minimal_pe_image();
  pe_moved.replace(0x3C, 4, std::string("\x40\0\0\0", 4));
  const struct {
    std::string name;
    std::string bytes;
    bool is_image;
  } cases[] = {
      {"image", testing::minimal_pe_image(), true},
      {"pe32_image", testing::minimal_pe_image({.pe32 = true}), true},
      {"stand_in_of_68_bytes", stand_in, true},
      {"stand_in_cut_in_the_signature", stand_in.substr(0, 67), false},
      {"mz_without_pe", pe_moved, false},
      {"pe_offset_past_the_end", std::string(stand_in).replace(0x3C, 4, std::string("\x41\0\0\0", 4)), false},
      {"pe_offset_near_four_gigabytes", std::string(stand_in).replace(0x3C, 4, "\xFE\xFF\xFF\xFF"), false},
      {"dos_header_cut_short", "MZ" + std::string(61, '\0'), false},
      {"no_mz", "ZM" + stand_in.substr(2), false},
      {"empty", "", false},
      {"text", "#!/bin/sh\necho hello from a script that is long enough for a DOS header\n", false},
  };
  testing::ScratchDirectory scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes that are no image give false and not an error; only a file that cannot be read, as
    // below, is an error.
    auto is_image = has_pe_signatures(scratch.write(c.name, c.bytes));
    ASSERT_TRUE(is_image.has_value()) << is_image.error().text();
    EXPECT_EQ(*is_image, c.is_image);
  }
  auto missing = has_pe_signatures(scratch.file("missing.exe"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace pelorun
