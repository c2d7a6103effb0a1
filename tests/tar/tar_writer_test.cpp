/*
 * Round-trips tar headers: encode_tar_header writes each case, TarReader reads the bytes back, and
 * the fields are compared, so writer and reader have to agree on ustar and pax. The table states
 * whether a pax header must come first and which time survives clamping. The plain header is also
 * checked by itself, because that is what a reader without pax support goes by. A second test
 * covers tar_padding, the filler after an entry's data.
 */
#include "tar/tar_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "tar/tar_reader.h"
#include "support/tar_builder.h"

namespace pelorun {
namespace {

constexpr std::uint64_t max_octal_11 = 8589934591;  // 11 octal digits

struct HeaderCase {
  const char* name;
  TarHeader header;
  bool pax;                      // a pax extended header is expected in front
  std::uint64_t expected_mtime;  // after clamping
};

TarHeader make(std::string path, char type = '0', std::uint64_t size = 0, std::string link = {},
               std::int64_t mtime = 1700000000) {
  TarHeader header;
  header.path = std::move(path);
  header.type = type;
  header.mode = type == '5' ? 0755 : 0644;
  header.size = size;
  header.mtime = mtime;
  header.link_name = std::move(link);
  return header;
}

// With "/.." added this comes to exactly 100 bytes, so a name cut at the ustar limit, just before
// the non-ASCII character, would end in a ".." component.
const std::string a97 = std::string(97, 'a');

// A pax record's length counts its own digits. With a 90-byte path, two digits, a space, "path=",
// the value and a newline make 2 + 1 + 5 + 90 + 1 = 99. One more byte would make 100, which needs
// a third digit, so that record is 101 bytes long.
const HeaderCase header_cases[] = {
    {"short name", make("a.txt"), false, 1700000000},
    {"exactly 100 bytes", make(std::string(100, 'n')), false, 1700000000},
    {"101 bytes split into prefix and name", make(std::string(50, 'p') + "/" + std::string(60, 'n')), false,
     1700000000},
    {"last component over 100 bytes", make("d/" + std::string(101, 'x')), true, 1700000000},
    {"path over 256 bytes", make(std::string(150, 'p') + "/" + std::string(150, 'q')), true, 1700000000},
    {"long directory keeps its slash", make(std::string(120, 'd') + "/" + std::string(120, 'e') + "/", '5'), true,
     1700000000},
    {"non-ASCII name", make("gr\xC3\xBCn.txt"), true, 1700000000},
    {"control character in name", make("a\tb"), true, 1700000000},
    {"cut stand-in could read as ..", make(a97 + "/..\xC3\xA9"), true, 1700000000},
    {"pax record of 99 bytes", make("\xC3\xA9" + std::string(88, 'x')), true, 1700000000},
    {"pax record of 101 bytes", make("\xC3\xA9" + std::string(89, 'x')), true, 1700000000},
    {"short link name", make("l", '2', 0, "target"), false, 1700000000},
    {"link name over 100 bytes", make("h", '1', 0, std::string(150, 'l')), true, 1700000000},
    {"non-ASCII link name", make("s", '2', 0, "\xC3\xBC"), true, 1700000000},
    {"size beyond the octal field", make("big", '0', 9'000'000'000), true, 1700000000},
    {"largest octal size", make("big", '0', max_octal_11), false, 1700000000},
    {"time before 1970", make("old", '0', 0, {}, -5), false, 0},
    {"time beyond the octal field", make("late", '0', 0, {}, 9'000'000'000), false, max_octal_11},
};

TEST(TarWriter, HeadersReadBackExactly) {
  for (const HeaderCase& test : header_cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::byte> encoded = encode_tar_header(test.header);
    ASSERT_EQ(encoded.size() % tar_block_size, 0u);
    // A header without pax records takes one 512-byte block, so a larger result means that an
    // extended header was added.
    EXPECT_EQ(encoded.size() > tar_block_size, test.pax);

    testing::MemorySource source(std::string(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    TarReader reader(source);
    auto entry = reader.next();
    ASSERT_TRUE(entry.has_value()) << entry.error().text();
    ASSERT_TRUE(entry->has_value());
    const TarEntry& read = **entry;
    EXPECT_EQ(read.path_bytes(), test.header.path);
    EXPECT_EQ(read.type_flag(), test.header.type);
    EXPECT_EQ(read.size, test.header.size);
    EXPECT_EQ(read.mode(), test.header.mode);
    EXPECT_EQ(read.mtime(), test.expected_mtime);
    EXPECT_EQ(read.link_name_bytes().value_or(""), test.header.link_name);
    EXPECT_TRUE(read.is_ustar());
    // Owner and group 0, without names.
    const auto field = [&](std::size_t offset, std::size_t length) {
      return std::string(reinterpret_cast<const char*>(read.header.data()) + offset, length);
    };
    // The literal is split because \0 followed by more zeros would be read as one longer octal
    // escape. The length is given because the text holds NULs.
    EXPECT_EQ(field(108, 16), std::string("0000000\0" "0000000\0", 16));
    EXPECT_EQ(field(265, 64), std::string(64, '\0'));

    // Readers that ignore pax records still see a harmless plain-ASCII name.
    std::string name = read.header_path_bytes();
    for (char c : name) {
      EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    }
    // The added slashes let one search find a dot component at the start, in the middle or at the
    // end.
    const std::string wrapped = "/" + name + "/";
    EXPECT_EQ(wrapped.find("/../"), std::string::npos) << name;
    EXPECT_EQ(wrapped.find("/./"), std::string::npos) << name;
  }
}

TEST(TarWriter, PaddingFillsTheLastBlock) {
  // 9,000,000,000 is 512 times 17,578,125, so it needs no padding, and one byte more needs 511.
  const struct {
    std::uint64_t size;
    std::size_t padding;
  } cases[] = {{0, 0}, {1, 511}, {511, 1}, {512, 0}, {513, 511}, {9'000'000'000, 0}, {9'000'000'001, 511}};
  for (const auto& test : cases) {
    EXPECT_EQ(tar_padding(test.size), test.padding) << test.size;
  }
}

}  // namespace
}  // namespace pelorun
