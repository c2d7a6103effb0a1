// The tar reader over any bytes: every entry, its data (read in full, in
// part or not at all, by turns) and on to the end of the archive or the
// first error. Read twice, once with the whole input available to each read
// and once in small uneven pieces, it must give the same entries, the same
// data and the same ending. Each entry must be consistent in itself: its
// chunks add up to its size, and data that ends early is followed by an
// error, never by another entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tar/tar_reader.h"
#include "fuzz_support.h"

namespace pelorun::fuzzing {
namespace {

// More entries than this are not looked at (an input of empty headers).
constexpr std::size_t max_entries = 100000;

std::string hex64(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Reads up to `limit` bytes of the entry's data; the hash and count of what
// arrived are added to `record`. True when the data ended before `stored`.
bool read_entry_data(TarReader& reader, std::uint64_t limit, std::uint64_t stored, std::string& record) {
  std::array<std::byte, 4096> buffer;
  std::uint64_t total = 0;
  std::uint64_t hash = 1469598103934665603ull;
  bool ended = false;
  while (total < limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, buffer.size()));
    Result<std::size_t> count = reader.read_data(std::span(buffer).first(wanted));
    if (!count) {
      report_failure("reading data from memory failed", count.error().text());
    }
    check(*count <= wanted, "read_data returned more than asked for");
    if (*count == 0) {
      ended = true;
      break;
    }
    for (std::size_t i = 0; i < *count; ++i) {
      hash = (hash ^ static_cast<std::uint8_t>(buffer[i])) * 1099511628211ull;
    }
    total += *count;
  }
  check(total <= stored, "read_data gave more bytes than the entry stores");
  record += " read=" + std::to_string(total) + " hash=" + hex64(hash);
  return ended && total < stored;
}

std::string describe_entry(const TarEntry& entry) {
  std::string record = "type=" + hex64(static_cast<std::uint8_t>(entry.type_flag()));
  record += " path=" + entry.path_bytes();
  record += " header_path=" + entry.header_path_bytes();
  if (const std::optional<std::string> link = entry.link_name_bytes()) {
    record += " link=" + *link;
  }
  record += " size=" + std::to_string(entry.size);
  if (const std::optional<std::uint32_t> mode = entry.mode()) {
    record += " mode=" + hex64(*mode);
  }
  if (const std::optional<std::uint64_t> mtime = entry.mtime()) {
    record += " mtime=" + hex64(*mtime);
  }
  record += entry.is_ustar() ? " ustar" : "";
  record += entry.is_gnu() ? " gnu" : "";
  for (const TarDataChunk& chunk : entry.chunks) {
    record += (chunk.hole ? " hole:" : " data:") + std::to_string(chunk.length);
  }
  return record;
}

// One pass over the archive: a line per entry, then how it ended.
std::vector<std::string> read_archive(std::span<const std::byte> input, std::vector<std::size_t> read_sizes) {
  MemoryByteSource source(input, std::move(read_sizes));
  TarReader reader(source);
  std::vector<std::string> records;
  bool data_cut_short = false;
  for (std::size_t index = 0;; ++index) {
    Result<std::optional<TarEntry>> entry = reader.next();
    if (!entry || !*entry) {
      if (data_cut_short) {
        check(!entry.has_value(), "an archive whose data ended early ended cleanly");
      }
      records.push_back(entry ? "end" : "error: " + entry.error().text());
      check(entry.has_value() || !entry.error().text().empty(), "an error without a text");
      Result<std::optional<TarEntry>> after = reader.next();
      check(after && !*after, "the reader went on after the end or an error");
      return records;
    }
    check(!data_cut_short, "an entry followed data that ended early");
    if (index == max_entries) {
      records.push_back("stopped");
      return records;
    }
    const TarEntry& e = **entry;
    std::string record = describe_entry(e);

    std::uint64_t stored = 0;
    std::uint64_t full = 0;
    for (const TarDataChunk& chunk : e.chunks) {
      check(chunk.length <= UINT64_MAX - full, "the chunks' lengths overflow");
      full += chunk.length;
      if (!chunk.hole) {
        stored += chunk.length;
      } else {
        check(chunk.length > 0, "an empty hole");
        check(e.type_flag() == tar_type::gnu_sparse, "a hole in an entry that is not sparse");
      }
    }
    check(full == e.size, "the chunks do not add up to the entry's size", record);
    if (e.type_flag() != tar_type::gnu_sparse) {
      check(e.chunks.size() == 1 && !e.chunks[0].hole, "a plain entry not in one chunk", record);
    }

    // All of the data, half of it, or none, by turns.
    const std::uint64_t limit = index % 3 == 0 ? stored : index % 3 == 1 ? stored / 2 : 0;
    if (limit > 0 || index % 3 == 0) {
      data_cut_short = read_entry_data(reader, limit, stored, record) || data_cut_short;
    }
    records.push_back(std::move(record));
  }
}

void check_tar_reader(std::span<const std::byte> input) {
  const std::vector<std::string> whole = read_archive(input, {});
  const std::vector<std::string> pieces = read_archive(input, {1, 7, 512, 100, 3000, 511});
  if (whole != pieces) {
    std::string detail;
    for (std::size_t i = 0; i < std::max(whole.size(), pieces.size()); ++i) {
      detail += "\n  whole:  " + (i < whole.size() ? whole[i] : "-");
      detail += "\n  pieces: " + (i < pieces.size() ? pieces[i] : "-");
    }
    report_failure("the archive reads differently in small pieces", detail);
  }
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_tar_reader(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
