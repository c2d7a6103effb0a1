#pragma once

// Helpers shared by the fuzz targets: an in-memory byte source with chosen
// read sizes, a check that stops the run, and scratch directories in RAM.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace pelorun::fuzzing {

// Reports `what` and aborts, so that libFuzzer (or the replay) keeps the
// input. Used for the properties a target checks beyond "no crash".
[[noreturn]] void report_failure(std::string_view what, std::string_view detail = {});

inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) {
    report_failure(what, detail);
  }
}

// Bytes in memory handed out front to back. Each read returns at most the
// next size from `read_sizes` (cycled; empty: no limit), so callers meet
// short reads the way a pipe or a decoder would give them.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::byte> bytes, std::vector<std::size_t> read_sizes = {})
      : bytes_(bytes), read_sizes_(std::move(read_sizes)) {}

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

  [[nodiscard]] std::size_t handed_out() const { return position_; }

 private:
  std::span<const std::byte> bytes_;
  std::vector<std::size_t> read_sizes_;
  std::size_t next_size_ = 0;
  std::size_t position_ = 0;
};

[[nodiscard]] inline std::span<const std::byte> as_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

[[nodiscard]] inline std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A directory of its own for this process, in a RAM-backed file system
// (/dev/shm, else $TMPDIR, else /tmp), removed with everything in it when
// the process ends normally. Made on first use.
const std::string& process_scratch_root();

// Writes `bytes` to `path`, replacing what was there.
void write_file(const std::string& path, std::span<const std::byte> bytes);

// Removes `path` and everything below it, links never followed; directories
// without write or search permission are opened up first.
void remove_tree(const std::string& path);

// The names in a directory (without "." and ".."), sorted.
[[nodiscard]] std::vector<std::string> directory_names(const std::string& path);

// What a directory tree holds, for before/after comparisons: one line per
// entry, sorted, with its kind, mode, size, link target or content hash.
[[nodiscard]] std::vector<std::string> describe_tree(const std::string& path);

}  // namespace pelorun::fuzzing
