/*
 * Runs read_package on files built byte by byte in a scratch directory and checks the metadata,
 * the location, the payload stream or the exact error message. Small builders put together
 * embedded and side-file packages without the production encoders, so reader and writer cannot
 * agree on a wrong layout. Later tests add a certificate table behind the package and alter the
 * security directory that points to it, to pin down where the package ends. The last ones cover
 * the bounds of a bare image, the digest check that finish() makes on a data file, and the naming
 * of that file.
 */
#include "package/package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "support/pe_builder.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

using testing::ScratchDirectory;

// The text is 55 bytes long, and several tests below derive payload sizes and offsets from its
// length. It has no digest field, which read_package accepts.
constexpr std::string_view valid_metadata = R"({"exec":"app.exe","args":["a b"],"uncompressed_size":7})";

// Writes the lowest byte first whatever the host's byte order: 288 is 0x120 and becomes 0x20, 0x01
// and six zero bytes. The result has 8 bytes for zero too, NULs included.
std::string le64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) {
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// An embedded package: `prefix` (the program image), then the data section
// and the trailer.
std::string embedded(std::string_view prefix, std::string_view metadata, std::string_view payload) {
  // The section length in the trailer counts the 8-byte metadata length, the metadata and the
  // payload, but neither the prefix nor the trailer itself. With 55 bytes of metadata and no
  // payload it is 63.
  std::string section = le64(metadata.size()) + std::string(metadata) + std::string(payload);
  return std::string(prefix) + section + le64(section.size()) + '\0';
}

// Unlike the embedded form, no length stands in front of the metadata; the trailer's length is
// that of the metadata alone. The payload is not in this string, so a test that expects success
// must also write the .data file.
std::string side_file(std::string_view prefix, std::string_view metadata) {
  return std::string(prefix) + std::string(metadata) + le64(metadata.size()) + '\x01';
}

// Reads until a count of 0, which marks the end of the payload. A read error is recorded as a test
// failure and the bytes so far are returned; EXPECT is used because the ASSERT macros need a
// function returning void.
std::string read_all(PayloadStream& stream) {
  std::string out;
  std::vector<std::byte> buffer(7);  // small reads cross every boundary
  for (;;) {
    auto count = stream.read(buffer);
    EXPECT_TRUE(count.has_value()) << count.error().text();
    if (!count || *count == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

// Asks the system for the text instead of spelling it out, since the wording differs between
// platforms.
std::string negative_seek_text() { return os_error(negative_seek_code()).text(); }

struct FailureCase {
  std::string name;
  std::string bytes;
  std::string message;  // "" means: the system's error for a seek before the start
};

class ReadPackageFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadPackageFailure, ReportsTheMessage) {
  const FailureCase& c = GetParam();
  ScratchDirectory scratch;
  const std::string path = scratch.write("setup.exe", c.bytes);
  auto package = read_package(path);
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().text(), c.message.empty() ? negative_seek_text() : c.message);
}

// Builds a file of exactly `file_size` bytes whose trailer declares any section length, true or
// not. `file_size` must be at least 9, or the unsigned subtraction wraps. For 100 bytes the
// largest section that fits is 100 - 9 = 91, the max named in the expected messages.
std::string with_section_length(std::uint64_t file_size, std::uint64_t section_length) {
  std::string bytes(file_size - 9, ' ');
  return bytes + le64(section_length) + '\0';
}

// section_length 288 ends in the byte 0x20: reading one metadata byte too
// many takes that space from the trailer, so the metadata still parses and
// the data-section check has to catch it.
std::string metadata_into_trailer() {
  // The 55-byte record is padded to 280 bytes but declared as 281. The section is 8 + 280 = 288
  // bytes and starts at offset 0, so the metadata ends at 8 + 281 = 289, one past data_end.
  std::string metadata(valid_metadata);
  metadata.resize(280, ' ');
  std::string section = le64(281) + metadata;
  return section + le64(288) + '\0';
}

// The rows also fix the order of the checks. With 19 bytes the size is reported whatever the flag,
// and from 20 bytes on a bad flag is named. Invalid side-file metadata is reported although the
// data file is missing as well. A metadata length that runs past the end of the file gives the
// unexpected-end message, not the one for too much metadata. In "abc" + trailer, the trailer is at
// 3 and a length of 4 would put the metadata at -1, hence the seek error.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPackageFailure,
    ::testing::Values(
        FailureCase{"empty_file", "", "File is empty"},
        FailureCase{"side_file_shorter_than_trailer", std::string(7, '\0') + '\x01', ""},
        FailureCase{"side_file_metadata_before_start", "abc" + le64(4) + '\x01', ""},
        FailureCase{"side_file_metadata_checked_before_data_file",
                    side_file("", R"({"exec":"a"})"),
                    "missing field `args` at line 1 column 12"},
        FailureCase{"too_small_flag_0", std::string(18, '\0') + '\0',
                    "File too small to be a valid package (19 bytes)"},
        FailureCase{"too_small_flag_7", std::string(18, '\0') + '\x07',
                    "File too small to be a valid package (19 bytes)"},
        FailureCase{"invalid_flag_7", std::string(19, '\0') + '\x07',
                    "Invalid flag byte: expected 0 for embedded data, got 7"},
        FailureCase{"invalid_flag_255", std::string(30, '\0') + '\xff',
                    "Invalid flag byte: expected 0 for embedded data, got 255"},
        FailureCase{"section_length_below_min", with_section_length(100, 9),
                    "Invalid data section size: 9 (file size: 100, min: 10, max: 91)"},
        FailureCase{"section_length_above_max", with_section_length(100, 92),
                    "Invalid data section size: 92 (file size: 100, min: 10, max: 91)"},
        FailureCase{"section_length_huge", with_section_length(100, ~std::uint64_t{0}),
                    "Invalid data section size: 18446744073709551615 (file size: 100, min: 10, max: 91)"},
        FailureCase{"metadata_length_past_end_of_file",
                    "M" + le64(~std::uint64_t{0} / 2) + "xx" + le64(10) + '\0',
                    "failed to fill whole buffer"},
        FailureCase{"metadata_invalid", embedded("MZ", "{\"exec\":1}", ""),
                    "invalid type: integer `1`, expected a string at line 1 column 9"},
        FailureCase{"metadata_into_trailer", metadata_into_trailer(),
                    "Invalid data section: data_start (289) > data_end (288)"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadPackage, MissingExecutableReportsTheSystemError) {
  ScratchDirectory scratch;
  auto package = read_package(scratch.file("missing.exe"));
  ASSERT_FALSE(package.has_value());
  // The kind is compared exactly, but of the text only the part that carries the code, because the
  // system's own wording varies.
  EXPECT_EQ(package.error().kind(), ErrorKind::not_found);
  EXPECT_NE(package.error().text().find(" (os error "), std::string::npos);
}

TEST(ReadPackage, EmbeddedPayloadIsExactlyTheBytesBetweenMetadataAndTrailer) {
  ScratchDirectory scratch;
  const std::string payload = "0123456789abcdefghij";
  const std::string path = scratch.write("app.exe", embedded("MZ program image", valid_metadata, payload));
  auto package = read_package(path);
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(package->metadata.exec, "app.exe");
  EXPECT_EQ(package->metadata.args, std::vector<std::string>{"a b"});
  // The declared size of 7 differs from the 20 payload bytes on purpose of this check: the value
  // is handed on as it stands and not compared with the stored length.
  EXPECT_EQ(package->metadata.uncompressed_size, 7u);
  EXPECT_EQ(package->location.layout, PackageLayout::embedded);
  // The prefix has 16 bytes and the metadata length 8, so the payload starts at 16 + 8 + 55 = 79.
  EXPECT_EQ(package->location.payload_offset, 16 + 8 + valid_metadata.size());
  EXPECT_EQ(package->location.payload_length, payload.size());
  EXPECT_EQ(read_all(package->payload), payload);
}

TEST(ReadPackage, SectionLengthReachingOffsetZeroIsAccepted) {
  // 100 bytes: section_length 91 puts the data section at offset 0.
  std::string metadata(valid_metadata);
  // The payload fills what the section has left: 91 - 8 - 55 = 28 bytes. The assertion on 100
  // below guards this sum if valid_metadata changes.
  const std::string payload(91 - 8 - metadata.size(), 'p');
  const std::string bytes = embedded("", metadata, payload);
  ASSERT_EQ(bytes.size(), 100u);
  ScratchDirectory scratch;
  auto package = read_package(scratch.write("app.exe", bytes));
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(read_all(package->payload), payload);
}

// Here the payload starts exactly where the trailer does. Equal offsets are valid; only a start
// beyond the end is an error.
TEST(ReadPackage, EmptyEmbeddedPayloadIsAccepted) {
  ScratchDirectory scratch;
  auto package = read_package(scratch.write("app.exe", embedded("MZ", valid_metadata, "")));
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(read_all(package->payload), "");
}

TEST(ReadPackage, EmbeddedPayloadCutAfterTheChecksIsAnUnexpectedEnd) {
  ScratchDirectory scratch;
  const std::string path = scratch.write("app.exe", embedded("MZ", valid_metadata, std::string(5000, 'x')));
  auto package = read_package(path);
  ASSERT_TRUE(package.has_value()) << package.error().text();
  // The file is cut only after read_package has accepted it, so the missing bytes can show up only
  // while reading. What remains is the 2-byte prefix, the length, the metadata and 100 of the 5000
  // payload bytes.
  std::filesystem::resize_file(testing::to_path(path), 2 + 8 + valid_metadata.size() + 100);
  std::vector<std::byte> buffer(4096);
  std::size_t total = 0;
  for (;;) {
    auto count = package->payload.read(buffer);
    if (!count) {
      EXPECT_EQ(count.error().text(), "failed to fill whole buffer");
      EXPECT_EQ(count.error().kind(), ErrorKind::unexpected_end_of_data);
      break;
    }
    // A count of 0 would tell a caller that the payload is complete, so a shortened file has to
    // end in an error. The 100 bytes still present are delivered first.
    ASSERT_NE(*count, 0u) << "the stream must not end cleanly before data_end";
    total += *count;
  }
  EXPECT_EQ(total, 100u);
}

// The example package: its last 95 bytes are an 86-byte metadata text, the
// length 0x56 and the flag 1; whatever precedes it is ignored.
TEST(ReadPackage, SideFilePackageWithAndWithoutBytesInFront) {
  std::string metadata = R"({"exec":"bin/app.exe","args":["--x"],"title":"T","uncompressed_size":123456})";
  // Trailing spaces are valid JSON whitespace, so padding the 76-character record to 86 bytes
  // changes the length without changing its meaning.
  metadata.resize(86, ' ');
  for (const std::string& prefix : {std::string(), std::string(4096, '\x7f')}) {
    ScratchDirectory scratch;
    const std::string bytes = side_file(prefix, metadata);
    ASSERT_EQ(bytes.size() - prefix.size(), 95u);
    const std::string path = scratch.write("tool.exe", bytes);
    // The data file must exist before read_package is called, because a missing one is already an
    // error there.
    scratch.write("tool.data", "payload bytes");
    auto package = read_package(path);
    ASSERT_TRUE(package.has_value()) << package.error().text();
    EXPECT_EQ(package->metadata.exec, "bin/app.exe");
    EXPECT_EQ(package->metadata.title, "T");
    EXPECT_EQ(package->location.layout, PackageLayout::side_file);
    // The metadata lies directly behind the prefix, so its offset is 0 in the first round and 4096
    // in the second.
    EXPECT_EQ(package->location.metadata_offset, prefix.size());
    EXPECT_EQ(package->location.data_file, scratch.file("tool.data"));
    EXPECT_EQ(read_all(package->payload), "payload bytes");
  }
}

TEST(ReadPackage, SideFileWithoutDataFileNamesThePath) {
  ScratchDirectory scratch;
  const std::string path = scratch.write("tool.exe", side_file("MZ", valid_metadata));
  auto package = read_package(path);
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().text(), "Data file not found: " + scratch.file("tool.data"));
}

// The limit is checked on a sparse file rather than by writing 10 GB.
TEST(ReadPackage, EmbeddedPayloadLimitIsTenThousandMillionBytes) {
  // The two lengths lie on either side of the boundary: 10,000,000,000 bytes are accepted and one
  // more is refused.
  for (const std::uint64_t payload_length : {max_embedded_payload, max_embedded_payload + 1}) {
    ScratchDirectory scratch;
    const std::string path = scratch.file("big.exe");
    {
      std::ofstream out(testing::to_path(path), std::ios::binary);
      const std::string head = le64(valid_metadata.size()) + std::string(valid_metadata);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      const std::uint64_t section_length = head.size() + payload_length;
      // Nothing precedes the section, so its length is also the trailer's offset. Seeking beyond
      // the written head leaves a gap that counts towards the file size; for the accepted row the
      // trailer lands at 8 + 55 + 10,000,000,000.
      out.seekp(static_cast<std::streamoff>(section_length));
      const std::string trailer = le64(section_length) + '\0';
      out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    }
    auto package = read_package(path);
    if (payload_length == max_embedded_payload) {
      ASSERT_TRUE(package.has_value()) << package.error().text();
      EXPECT_EQ(package->location.payload_length, max_embedded_payload);
    } else {
      ASSERT_FALSE(package.has_value());
      EXPECT_EQ(package.error().text(), "Data size too large: 10000000001 bytes");
    }
  }
}

// The metadata length is checked before the text is read, so a package that
// declares gigabytes of metadata (here a sparse file) fails at once.
TEST(ReadPackage, MetadataLengthIsBounded) {
  struct Row {
    const char* name;
    bool side_file;
    std::uint64_t metadata_length;
    std::string message;  // empty: accepted
  };
  const std::uint64_t limit = max_metadata_length;
  // The oversized files really are as long as they declare. If they were short, the length would
  // run past the end of the file and give the unexpected-end error instead of the limit's message.
  const Row rows[] = {
      {"embedded, at the limit", false, limit, ""},
      {"embedded, one byte over", false, limit + 1, "Metadata too large: 1048577 bytes (max: 1048576)"},
      {"embedded, 4 GiB", false, std::uint64_t{1} << 32, "Metadata too large: 4294967296 bytes (max: 1048576)"},
      {"side file, at the limit", true, limit, ""},
      {"side file, 4 GiB", true, std::uint64_t{1} << 32, "Metadata too large: 4294967296 bytes (max: 1048576)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirectory scratch;
    const std::string path = scratch.file("big.exe");
    // Within the limit the record is padded with spaces; beyond it the file
    // has a hole, which would not parse if it were read.
    std::string metadata(valid_metadata);
    if (row.metadata_length <= limit) {
      metadata.resize(row.metadata_length, ' ');
    }
    {
      std::ofstream out(testing::to_path(path), std::ios::binary);
      const std::string head = row.side_file ? metadata : le64(row.metadata_length) + metadata;
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      // An embedded section also counts its 8-byte length field. As no image comes first, this
      // value is the trailer's offset in both layouts.
      const std::uint64_t section_length = row.metadata_length + (row.side_file ? 0 : 8);
      // Within the limit the head already ends here, so there is no gap and the payload is empty.
      // Beyond it, the seek skips from the end of the short record to where the declared metadata
      // would stop.
      out.seekp(static_cast<std::streamoff>(section_length));
      const std::string trailer = row.side_file ? le64(row.metadata_length) + '\x01' : le64(section_length) + '\0';
      out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    }
    if (row.side_file) {
      // Without this file the side-file row at the limit would fail for a missing data file. An
      // empty one is enough, as only the metadata is of interest.
      scratch.write("big.data", "");
    }
    auto package = read_package(path);
    if (row.message.empty()) {
      ASSERT_TRUE(package.has_value()) << package.error().text();
      EXPECT_EQ(package->metadata.exec, "app.exe");
      EXPECT_EQ(package->location.metadata_length, row.metadata_length);
    } else {
      ASSERT_FALSE(package.has_value());
      EXPECT_EQ(package.error().text(), row.message);
    }
  }
}

// --- signed executables: a certificate table after the package ---

// A PE image, zero padding, then `package(prefix)` built on that prefix, so
// that the whole is a multiple of 8 bytes long, as the packer writes it.
std::string aligned_package(const std::function<std::string(std::string_view)>& package,
                            const std::string& image = testing::minimal_pe_image()) {
  // Builds the package once to measure it and again with the padding, so `package` must add the
  // same number of bytes for every prefix. The padding goes before the package because the trailer
  // has to stay last. A length of 1021 leaves 5 over and gets 3 zeros; a multiple of 8 gets none,
  // thanks to the outer remainder.
  const std::size_t unpadded = package(image).size();
  return package(image + std::string((8 - unpadded % 8) % 8, '\0'));
}

// `table_size` is the whole table, certificate header included, and the table takes up the last
// `table_size` bytes of the result. The aligned package makes it start on an 8-byte boundary.
std::string signed_embedded(std::string_view payload, std::uint32_t table_size = 0x48) {
  std::string file =
      aligned_package([&](std::string_view prefix) { return embedded(prefix, valid_metadata, payload); });
  testing::append_certificate_table(file, table_size);
  return file;
}

// Rewrites the security directory of `file`, whose table is `table_size`
// bytes at its end, as offset + `offset_shift` and size + `size_shift`.
std::string with_security_directory(std::string file, std::uint32_t table_size, std::int64_t offset_shift,
                                    std::int64_t size_shift) {
  // Works on a copy and changes only the directory entry; the file's bytes at the end and its size
  // stay as they were. The sums are done in signed 64-bit arithmetic, so that negative shifts
  // work, and narrowed to the 32-bit fields afterwards.
  const std::int64_t offset = static_cast<std::int64_t>(file.size() - table_size);
  testing::set_security_directory(file, static_cast<std::uint32_t>(offset + offset_shift),
                                  static_cast<std::uint32_t>(table_size + size_shift));
  return file;
}

struct SignedCase {
  std::string name;
  // A function rather than the bytes themselves, so that each file is built only when its test
  // body runs.
  std::function<std::string()> file;
  std::string outcome;  // the payload read, or "error: " and the message
  // Compared only when the package is accepted; rows that expect an error leave the test before
  // this check.
  bool table_honoured = false;
};

class ReadSignedPackage : public ::testing::TestWithParam<SignedCase> {};

TEST_P(ReadSignedPackage, EndsThePackageAtAWellPlacedTableOnly) {
  const SignedCase& c = GetParam();
  ScratchDirectory scratch;
  const std::string bytes = c.file();
  const std::string path = scratch.write("app.exe", bytes);
  auto package = read_package(path);
  if (c.outcome.starts_with("error: ")) {
    ASSERT_FALSE(package.has_value());
    // Skips the 7 characters of "error: ", leaving the message alone.
    EXPECT_EQ(package.error().text(), c.outcome.substr(7));
    return;
  }
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(read_all(package->payload), c.outcome);
  // The location keeps the size of the whole file, table included, even though the package ends
  // where the table starts.
  EXPECT_EQ(package->location.file_size, bytes.size());
  EXPECT_EQ(package->location.certificate_table_offset.has_value(), c.table_honoured);
}

// A security directory that names anything but a well-placed table makes the
// file neither signed nor unsigned: it is refused, never read to its end.
std::string malformed_table(std::string_view why) { return "error: Malformed certificate table: it " + std::string(why); }

// Each malformed row breaks one rule and keeps the others, so that its message shows which check
// fired. The misaligned table moves 4 bytes forward and shrinks by 4, so it still ends at the end
// of the file. An 8-byte table, just the size of a certificate header, is the smallest one
// accepted here.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadSignedPackage,
    ::testing::Values(
        SignedCase{"table_after_package", [] { return signed_embedded("payload"); }, "payload", true},
        SignedCase{"table_after_package_of_a_32_bit_image",
                   [] {
                     // The security directory means the same in a PE32 image.
                     std::string file = aligned_package(
                         [](std::string_view prefix) { return embedded(prefix, valid_metadata, "payload"); },
                         testing::minimal_pe_image({.pe32 = true}));
                     // The package is put together here because signed_embedded has no parameter
                     // for the image. The data directories lie at a different offset in a PE32
                     // header than in a PE32+ one, so this row covers the other position.
                     testing::append_certificate_table(file, 0x48);
                     return file;
                   },
                   "payload", true},
        SignedCase{"table_of_8_bytes", [] { return signed_embedded("p", 8); }, "p", true},
        SignedCase{"table_with_padding_inside",
                   [] {
                     // One certificate of 0x42 bytes, padded to 8 as signing tools do.
                     std::string file = signed_embedded("payload");
                     // The first 4 bytes of the table are the certificate's own length. 0x42
                     // rounded up to a multiple of 8 is 0x48, the table size. The explicit count
                     // of 4 keeps the NUL bytes in the string.
                     file.replace(file.size() - 0x48, 4, std::string("\x42\0\0\0", 4));
                     return file;
                   },
                   "payload", true},
        SignedCase{"table_shorter_than_a_certificate_header", [] { return signed_embedded("payload", 4); },
                   malformed_table("is shorter than a certificate header")},
        SignedCase{"misaligned_table", [] { return with_security_directory(signed_embedded("payload"), 0x48, 4, -4); },
                   malformed_table("does not start on an 8-byte boundary")},
        SignedCase{"table_overlapping_the_last_section",
                   [] {
                     // The directory claims the package and the table: the
                     // section ends at 0x400, the "table" starts at 0x3F8.
                     const std::string file = signed_embedded("payload");
                     // The offset becomes 0x3F8 and the size grows by the same amount, to
                     // file.size() - 0x3F8. The claimed table is thus aligned and ends with the
                     // file, which leaves the overlap with the section as its only error.
                     return with_security_directory(file, 0x48, -static_cast<std::int64_t>(file.size() - 0x48 - 0x3F8),
                                                    static_cast<std::int64_t>(file.size() - 0x48 - 0x3F8));
                   },
                   malformed_table("starts inside the image's sections")},
        SignedCase{"table_ending_before_the_end", [] { return with_security_directory(signed_embedded("payload"), 0x48, 0, -8); },
                   malformed_table("does not end at the end of the file")},
        SignedCase{"table_ending_after_the_end", [] { return with_security_directory(signed_embedded("payload"), 0x48, 0, 8); },
                   malformed_table("does not end at the end of the file")},
        SignedCase{"size_that_wraps_in_32_bits",
                   [] {
                     // 0xFFFFFFF8 + (size + 8) is the file's size modulo 2^32.
                     std::string file = signed_embedded("payload");
                     // The true sum is 2^32 + file.size(). Added up in 32 bits it would equal the
                     // file's size and pass, so the check has to be made in a wider type.
                     testing::set_security_directory(file, 0xFFFFFFF8, static_cast<std::uint32_t>(file.size() + 8));
                     return file;
                   },
                   malformed_table("does not end at the end of the file")},
        SignedCase{"empty_security_directory_with_a_package_after_the_image",
                   [] { return embedded(testing::minimal_pe_image(), valid_metadata, "plain"); }, "plain"},
        SignedCase{"package_after_the_table",
                   [] {
                     // Bytes after a signature are covered by none: a package
                     // appended to a signed launcher must not pass for signed.
                     std::string image = testing::minimal_pe_image();
                     // The table is added before the package, so the directory is right for the
                     // image alone and ends too early once the package follows.
                     testing::append_certificate_table(image, 0x48);
                     return embedded(image, valid_metadata, "after");
                   },
                   malformed_table("does not end at the end of the file")},
        SignedCase{"package_hidden_inside_the_table",
                   [] {
                     // The table's last bytes form a side-file trailer of their
                     // own; only the package before the table counts.
                     std::string file = signed_embedded("outer");
                     const std::string hidden = side_file("", R"({"exec":"x","args":[],"uncompressed_size":0})");
                     // Replaces as many bytes as it inserts, so the file size and the directory
                     // stay valid. The hidden package takes 44 + 9 = 53 of the table's 72 bytes
                     // and leaves the certificate header at the front intact.
                     file.replace(file.size() - hidden.size(), hidden.size(), hidden);
                     return file;
                   },
                   "outer", true},
        SignedCase{"metadata_reaching_into_the_table",
                   [] {
                     // metadata_length runs 8 bytes into the table, which
                     // holds only JSON whitespace; it must not be read.
                     std::string file = aligned_package([](std::string_view prefix) {
                       // The declared length is 55 + 8 + 9 = 72: the real text, the 9-byte trailer
                       // and 8 bytes of the table. The section length in the trailer remains the
                       // true 63, so only the metadata length is wrong.
                       std::string section = le64(valid_metadata.size() + 8 + 9) + std::string(valid_metadata);
                       return std::string(prefix) + section + le64(section.size()) + '\0';
                     });
                     testing::append_certificate_table(file, 16, ' ');
                     return file;
                   },
                   "error: failed to fill whole buffer"}),
    [](const auto& info) { return info.param.name; });

// With a table present, the trailer is looked for in the 9 bytes before the table and not in the
// last 9 of the file. The data file carries the payload as it does for an unsigned package.
TEST(ReadPackage, SignedSideFilePackageReadsTheTrailerBeforeTheTable) {
  ScratchDirectory scratch;
  std::string file = aligned_package([](std::string_view prefix) { return side_file(prefix, valid_metadata); });
  testing::append_certificate_table(file, 0x400);
  const std::string path = scratch.write("tool.exe", file);
  scratch.write("tool.data", "data file bytes");
  auto package = read_package(path);
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(package->metadata.exec, "app.exe");
  EXPECT_EQ(package->location.certificate_table_offset, file.size() - 0x400);
  EXPECT_EQ(read_all(package->payload), "data file bytes");
}

// A certificate table counts as part of the image, while a package behind the image does not. A
// file that merely starts with "MZ" still yields bounds without an error, but is not reported as a
// bare image.
TEST(PackageBounds, ABareImageHoldsOnlyTheImage) {
  std::string signed_image = testing::minimal_pe_image();
  testing::append_certificate_table(signed_image, 0x48);
  const struct {
    std::string name;
    std::string bytes;
    bool bare;
  } cases[] = {
      {"image", testing::minimal_pe_image(), true},
      {"signed_image", signed_image, true},
      {"image_with_a_package", signed_embedded("payload"), false},
      {"not_an_image", embedded("MZ", valid_metadata, "x"), false},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    auto bounds = read_package_bounds(scratch.write("launcher.exe", c.bytes));
    ASSERT_TRUE(bounds.has_value()) << c.name;
    EXPECT_EQ(bounds->holds_only_the_image(), c.bare) << c.name;
  }
}

// --- the data file's digest ---

std::string hex_digest_of(std::string_view bytes) {
  auto hasher = Sha256::create();
  EXPECT_TRUE(hasher.has_value());
  EXPECT_TRUE(hasher->update(std::as_bytes(std::span(bytes.data(), bytes.size()))).has_value());
  return to_hex(*hasher->finish());
}

TEST(ReadPackage, SideFileDigestIsCheckedAtTheDataFilesEnd) {
  // Much longer than the 1000-byte buffer used below, so a single read leaves at least 99,000
  // bytes for finish() to get through.
  const std::string data(100'000, 'd');
  const std::string metadata =
      R"({"exec":"a","args":[],"uncompressed_size":0,"data_sha256":")" + hex_digest_of(data) + "\"}";
  const struct {
    std::string name;
    std::string data_file;
    bool matches;
  } cases[] = {
      {"same_bytes", data, true},
      {"one_byte_changed", std::string(99'999, 'd') + 'e', false},
      {"one_byte_more", data + 'd', false},
      {"one_byte_less", data.substr(1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch;
    const std::string path = scratch.write("tool.exe", side_file("MZ", metadata));
    scratch.write("tool.data", c.data_file);
    auto package = read_package(path);
    // A wrong data file does not make read_package fail; the mismatch comes to light only when
    // finish() has seen all the bytes.
    ASSERT_TRUE(package.has_value()) << c.name << ": " << package.error().text();
    // Read part of it, as an unpacker that stops at the archive's end does;
    // finish() reads the rest.
    std::vector<std::byte> buffer(1000);
    ASSERT_TRUE(package->payload.read(buffer).has_value()) << c.name;
    const Status finished = package->payload.finish();
    if (c.matches) {
      EXPECT_TRUE(finished.has_value()) << c.name << ": " << finished.error().text();
      // The checks below are about the failed verdict and do not apply to a matching file.
      continue;
    }
    ASSERT_FALSE(finished.has_value()) << c.name;
    EXPECT_EQ(finished.error().text(),
              "the data file does not match its package: " + scratch.file("tool.data"))
        << c.name;
    // Reads never fail for it (a decoder reports damage in its own words
    // first); the verdict stands.
    auto again = package->payload.read(buffer);
    ASSERT_TRUE(again.has_value()) << c.name;
    // finish() has used up the data, so a later read reports a plain end, and asking for the
    // verdict again gives the same failure.
    EXPECT_EQ(*again, 0u) << c.name;
    EXPECT_FALSE(package->payload.finish().has_value()) << c.name;
  }
}

// Only the last extension of the last path component is replaced. The dot in "my.apps" belongs to
// a directory, so "/opt/my.apps/setup" gains an extension and does not become "/opt/my.data". A
// leading dot, as in ".hidden", does not start an extension either. The backslash rows are limited
// to Windows, where that character separates directories.
TEST(DataFilePath, ReplacesTheExtensionOfTheFileName) {
  const struct {
    std::string executable;
    std::string data_file;
  } cases[] = {
      {"setup.exe", "setup.data"},
      {"setup", "setup.data"},
      {"app.v2.exe", "app.v2.data"},
      {".hidden", ".hidden.data"},
      {"/opt/my.apps/setup", "/opt/my.apps/setup.data"},
      {"/opt/apps/tool.exe", "/opt/apps/tool.data"},
#ifdef _WIN32
      {"C:\\Apps\\tool.exe", "C:\\Apps\\tool.data"},
      {"C:\\my.apps\\tool", "C:\\my.apps\\tool.data"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_file_path(c.executable), c.data_file) << c.executable;
  }
}

}  // namespace
}  // namespace pelorun
