#include "package/package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

using testing::ScratchDirectory;

constexpr std::string_view valid_metadata = R"({"exec":"app.exe","args":["a b"],"uncompressed_size":7})";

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
  std::string section = le64(metadata.size()) + std::string(metadata) + std::string(payload);
  return std::string(prefix) + section + le64(section.size()) + '\0';
}

std::string side_file(std::string_view prefix, std::string_view metadata) {
  return std::string(prefix) + std::string(metadata) + le64(metadata.size()) + '\x01';
}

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

std::string with_section_length(std::uint64_t file_size, std::uint64_t section_length) {
  std::string bytes(file_size - 9, ' ');
  return bytes + le64(section_length) + '\0';
}

// section_length 288 ends in the byte 0x20: reading one metadata byte too
// many takes that space from the trailer, so the metadata still parses and
// the data-section check has to catch it.
std::string metadata_into_trailer() {
  std::string metadata(valid_metadata);
  metadata.resize(280, ' ');
  std::string section = le64(281) + metadata;
  return section + le64(288) + '\0';
}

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
  EXPECT_EQ(package->metadata.uncompressed_size, 7u);
  EXPECT_EQ(package->location.layout, PackageLayout::embedded);
  EXPECT_EQ(package->location.payload_offset, 16 + 8 + valid_metadata.size());
  EXPECT_EQ(package->location.payload_length, payload.size());
  EXPECT_EQ(read_all(package->payload), payload);
}

TEST(ReadPackage, SectionLengthReachingOffsetZeroIsAccepted) {
  // 100 bytes: section_length 91 puts the data section at offset 0.
  std::string metadata(valid_metadata);
  const std::string payload(91 - 8 - metadata.size(), 'p');
  const std::string bytes = embedded("", metadata, payload);
  ASSERT_EQ(bytes.size(), 100u);
  ScratchDirectory scratch;
  auto package = read_package(scratch.write("app.exe", bytes));
  ASSERT_TRUE(package.has_value()) << package.error().text();
  EXPECT_EQ(read_all(package->payload), payload);
}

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
    ASSERT_NE(*count, 0u) << "the stream must not end cleanly before data_end";
    total += *count;
  }
  EXPECT_EQ(total, 100u);
}

// The example package: its last 95 bytes are an 86-byte metadata text, the
// length 0x56 and the flag 1; whatever precedes it is ignored.
TEST(ReadPackage, SideFilePackageWithAndWithoutBytesInFront) {
  std::string metadata = R"({"exec":"bin/app.exe","args":["--x"],"title":"T","uncompressed_size":123456})";
  metadata.resize(86, ' ');
  for (const std::string& prefix : {std::string(), std::string(4096, '\x7f')}) {
    ScratchDirectory scratch;
    const std::string bytes = side_file(prefix, metadata);
    ASSERT_EQ(bytes.size() - prefix.size(), 95u);
    const std::string path = scratch.write("tool.exe", bytes);
    scratch.write("tool.data", "payload bytes");
    auto package = read_package(path);
    ASSERT_TRUE(package.has_value()) << package.error().text();
    EXPECT_EQ(package->metadata.exec, "bin/app.exe");
    EXPECT_EQ(package->metadata.title, "T");
    EXPECT_EQ(package->location.layout, PackageLayout::side_file);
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
  for (const std::uint64_t payload_length : {max_embedded_payload, max_embedded_payload + 1}) {
    ScratchDirectory scratch;
    const std::string path = scratch.file("big.exe");
    {
      std::ofstream out(testing::to_path(path), std::ios::binary);
      const std::string head = le64(valid_metadata.size()) + std::string(valid_metadata);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      const std::uint64_t section_length = head.size() + payload_length;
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
      const std::uint64_t section_length = row.metadata_length + (row.side_file ? 0 : 8);
      out.seekp(static_cast<std::streamoff>(section_length));
      const std::string trailer = row.side_file ? le64(row.metadata_length) + '\x01' : le64(section_length) + '\0';
      out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    }
    if (row.side_file) {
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
