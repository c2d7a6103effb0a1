#include "pe/pe_image.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/pe_builder.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(PeImage, ReadsTheHeadersOfAMinimalImage) {
  std::string file = testing::minimal_pe_image({.section_raw_offset = 0x400, .section_raw_size = 0x600});
  testing::set_security_directory(file, 0x1000, 0x48);
  auto image = parse_pe_image(bytes_of(file));
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->machine, 0x8664);
  EXPECT_EQ(image->nt_headers_offset, 0x80u);
  EXPECT_EQ(image->size_of_headers, 0x400u);
  EXPECT_EQ(image->file_alignment, 0x200u);
  EXPECT_EQ(image->data_directories.size(), 16u);
  ASSERT_EQ(image->sections.size(), 1u);
  EXPECT_EQ(image->sections[0].name, ".text");
  EXPECT_EQ(image->sections[0].raw_offset, 0x400u);
  EXPECT_EQ(image->end_of_raw_data(), 0xA00u);
  EXPECT_EQ(image->security_directory().address, 0x1000u);
  EXPECT_EQ(image->security_directory().size, 0x48u);
}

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
  EXPECT_EQ(parsed.error().text(), "Not a 64-bit PE image: " + GetParam().message);
  EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_data);

  // The file reader agrees with the span parser.
  testing::ScratchDirectory scratch;
  auto opened = File::open_for_reading(scratch.write("image.exe", file));
  ASSERT_TRUE(opened.has_value());
  auto read = read_pe_image(*opened, file.size());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), parsed.error().text());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeImageRefuses,
    ::testing::Values(
        BrokenHeader{"ShorterThanDosHeader", [](std::string& f) { f.resize(63); },
                     "the file is shorter than a DOS header"},
        BrokenHeader{"NoMz", [](std::string& f) { f[0] = 'Z'; }, "no MZ signature"},
        BrokenHeader{"NtHeadersPastTheEnd", [](std::string& f) { f[0x3D] = '\x7F'; },
                     "the headers run past the end of the file"},
        BrokenHeader{"NtHeadersOffsetNearFourGigabytes", [](std::string& f) { f.replace(0x3C, 4, "\xF8\xFF\xFF\xFF"); },
                     "the headers run past the end of the file"},
        BrokenHeader{"NoPeSignature", [](std::string& f) { f[0x81] = 'X'; }, "no PE signature"},
        BrokenHeader{"Pe32Magic", [](std::string& f) { f[0x98] = '\x0B'; f[0x99] = '\x01'; },
                     "no PE32+ optional header"},
        BrokenHeader{"OptionalHeaderTooShort", [](std::string& f) { f[0x94] = 100; f[0x95] = 0; },
                     "no PE32+ optional header"},
        BrokenHeader{"SeventeenDirectories", [](std::string& f) { f[0x98 + 108] = 17; },
                     "the data directories do not fit the optional header"},
        BrokenHeader{"SectionTablePastTheEnd", [](std::string& f) { f[0x86] = 90; f.resize(0x200); },
                     "the headers run past the end of the file"},
        BrokenHeader{"NinetySevenSections", [](std::string& f) { f[0x86] = 97; f.resize(0x1400); },
                     "more than 96 sections"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelorun
