// The package reader over any file: the trailer, both layouts and the
// metadata section. The input is the executable's bytes; when it holds the
// marker below, the bytes after the marker are the ".data" file beside it
// instead. A package the reader accepts must describe itself truthfully:
// its parts lie inside the file where the layout puts them, the metadata is
// what those bytes say, and the payload stream gives exactly the payload
// bytes and then ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "package/package.h"

namespace pelorun::fuzzing {
namespace {

// The first occurrence splits the input, and the 17 marker bytes go to neither file. With 3 bytes
// before it and 2 after, launcher.exe gets 3 bytes and launcher.data gets 2.
constexpr std::string_view data_file_marker = "PELORUN:DATA-FILE";

// Starts at the highest byte and shifts down to the lowest, so 02 01 followed by six zeros gives
// 0x0102, or 258. The caller must pass at least 8 bytes.
std::uint64_t read_le64(std::span<const std::byte> bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

// Reads the stream to its end with reads of changing sizes.
std::vector<std::byte> read_all(PayloadStream& payload) {
  static constexpr std::array<std::size_t, 4> sizes = {4096, 1, 65536, 511};
  std::vector<std::byte> out;
  std::vector<std::byte> buffer(65536);
  for (std::size_t i = 0;; ++i) {
    const std::size_t wanted = sizes[i % sizes.size()];
    Result<std::size_t> count = payload.read(std::span(buffer).first(wanted));
    check(count.has_value(), "reading a payload held in the file failed",
          count ? std::string() : count.error().text());
    check(*count <= wanted, "a read returned more than asked for");
    if (*count == 0) {
      // Zero means the end, and a second read has to say so again: the end is a lasting state, not
      // one empty read.
      Result<std::size_t> again = payload.read(std::span(buffer).first(16));
      check(again && *again == 0, "the payload stream went on after its end");
      return out;
    }
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

// The sizes are compared first because memcmp reads a.size() bytes from both. Empty spans skip
// memcmp, as their data pointer may be null.
bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void check_package(std::span<const std::byte> input) {
  const std::string_view text = as_text(input);
  const std::size_t marker = text.find(data_file_marker);
  const std::span<const std::byte> executable = marker == std::string_view::npos ? input : input.first(marker);
  const std::string executable_path = process_scratch_root() + "/launcher.exe";
  const std::string data_path = process_scratch_root() + "/launcher.data";
  check(data_file_path(executable_path) == data_path, "the data file is not named after the executable");
  write_file(executable_path, executable);
  std::span<const std::byte> data_file;
  if (marker == std::string_view::npos) {
    // Both files stay behind when a run ends, so a data file from an earlier input could otherwise
    // be read as this package's payload.
    remove_tree(data_path);
  } else {
    data_file = input.subspan(marker + data_file_marker.size());
    write_file(data_path, data_file);
  }

  Result<Package> package = read_package(executable_path);
  if (!package) {
    check(!package.error().text().empty(), "a refusal without a text");
    return;
  }

  const PackageLocation& location = package->location;
  const std::uint64_t file_size = executable.size();
  check(location.file_size == file_size, "the location names another file size");
  // Must come before the subtraction below, which would wrap to a huge offset for a shorter file.
  // It also makes sure that there is a last byte to read as the flag.
  check(file_size >= PackageTrailer::size, "a package smaller than its trailer was accepted");
  const std::uint64_t trailer_offset = file_size - PackageTrailer::size;
  // Compares the length with the room left instead of adding offset and length, as that sum could
  // wrap and look small. The first half keeps the subtraction from wrapping, and the subspan below
  // relies on both.
  check(location.metadata_offset <= trailer_offset &&
            location.metadata_length <= trailer_offset - location.metadata_offset,
        "the metadata section runs into the trailer or past the file");
  const auto metadata_bytes = executable.subspan(location.metadata_offset, location.metadata_length);
  const auto reparsed = parse_metadata(as_text(metadata_bytes));
  check(reparsed && *reparsed == package->metadata, "the metadata is not what its bytes say");

  const std::uint8_t flag = static_cast<std::uint8_t>(executable.back());
  const std::vector<std::byte> payload = read_all(package->payload);
  // Embedded layout, in file order: 8 bytes of metadata length, metadata, payload, trailer. If the
  // section starts at 1000 with 50 bytes of metadata and 200 of payload, the metadata is at 1008,
  // the payload at 1058 and the trailer at 1258, and the trailer's number is 258.
  if (location.layout == PackageLayout::embedded) {
    check(flag == 0, "an embedded package with a flag byte other than 0");
    check(location.payload_length.has_value(), "an embedded package without a payload length");
    check(location.metadata_offset >= 8, "no room for the metadata length before the metadata");
    const std::uint64_t section_start = location.metadata_offset - 8;
    check(read_le64(executable.subspan(section_start, 8)) == location.metadata_length,
          "the metadata length is not the one stored");
    check(read_le64(executable.subspan(trailer_offset, 8)) == trailer_offset - section_start,
          "the section does not start where the trailer says");
    check(location.payload_offset == location.metadata_offset + location.metadata_length,
          "the payload does not follow the metadata");
    // This equality puts the payload inside the file, so the subspan taken for the comparison
    // below is in range.
    check(location.payload_offset + *location.payload_length == trailer_offset,
          "the payload does not end at the trailer");
    check(*location.payload_length <= max_embedded_payload, "a payload over the limit was accepted");
    check(same_bytes(payload, executable.subspan(location.payload_offset, *location.payload_length)),
          "the payload stream gave other bytes than the file holds");
  } else {
    check(flag == 1, "a side-file package with a flag byte other than 1");
    check(marker != std::string_view::npos, "a side-file package was read without its data file");
    check(location.data_file == data_path, "the payload was read from another file");
    // The location gives no length here, so the comparison with data_file below is what shows that
    // the stream neither stops early nor runs on.
    check(!location.payload_length.has_value(), "a data file was measured");
    check(location.metadata_offset + location.metadata_length == trailer_offset,
          "the metadata does not end at the trailer");
    // Here the trailer's number is the metadata length itself; no separate length field stands
    // before the metadata as in the embedded layout.
    check(read_le64(executable.subspan(trailer_offset, 8)) == location.metadata_length,
          "the metadata length is not the one stored");
    check(same_bytes(payload, data_file), "the payload stream gave other bytes than the data file holds");
  }
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_package(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
