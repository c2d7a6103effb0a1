#pragma once

// Test-only helpers for the zstd readers: frames made with chosen settings,
// sample data to put in them, and payloads held in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_sink.h"
#include "base/file.h"
#include "package/package.h"

namespace pelorun::testing {

struct FrameSettings {
  int level = 3;
  int window_log = 0;  // 0: the library's choice
  // Compressed blocks of about this size, so a frame has many small ones;
  // 0: full blocks.
  std::size_t target_block_size = 0;
  // Whether the header records the content size. Without it the frame keeps
  // the window it was given, however small the content.
  bool content_size = true;
};

// One zstd frame of `data`, with a checksum.
[[nodiscard]] std::string compress_frame(std::string_view data, const FrameSettings& settings = {});

// A frame of `data` stored in raw blocks of `block_size` bytes (the last may
// be shorter; no data makes one empty block), with no checksum, as any
// writer may make it: the shape that costs a decoder the most per byte. Its
// window is its content when the size is recorded, else 1 MiB.
[[nodiscard]] std::string raw_block_frame(std::string_view data, std::size_t block_size, bool content_size = true);

// `frame` with its stored checksum (its last four bytes) made wrong.
[[nodiscard]] std::string with_wrong_checksum(std::string frame);

// Data that compresses, but not trivially: runs of text with runs of noise
// (drawn from `seed`) between them.
[[nodiscard]] std::string sample_data(std::size_t size, std::uint64_t seed);

// `payload` damaged at every `step`-th offset: a byte flipped there, and
// cut there.
struct DamagedPayload {
  std::string payload;
  std::string name;  // "offset N flipped" or "offset N cut"
};
[[nodiscard]] std::vector<DamagedPayload> damaged_payloads(std::string_view payload, std::size_t step);

// A payload that hands out `bytes`, and reads them at offsets.
[[nodiscard]] PayloadStream stream_of(std::string_view bytes);
// The same, for a reader that owns what it reads.
[[nodiscard]] std::unique_ptr<ByteSource> source_of(std::string_view bytes);

// A payload that reads at offsets and counts the reads made front to back.
// Reads at offsets may find `changed` instead of `bytes`: the payload as
// someone wrote it after it was read front to back.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)), changed_(bytes_) {}
  CountingSource(std::string bytes, std::string changed) : bytes_(std::move(bytes)), changed_(std::move(changed)) {}

  [[nodiscard]] std::size_t reads() const { return reads_; }

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;
  [[nodiscard]] std::optional<std::uint64_t> position() const override { return position_; }
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;

 private:
  std::string bytes_;
  std::string changed_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
};

// What a tar reader makes of a decoded stream: how many whole 512-byte
// blocks it received before the stream ended or failed, and the failure's text.
struct BlockOutcome {
  std::size_t blocks = 0;
  std::string error;
  std::string data;
};
[[nodiscard]] BlockOutcome read_blocks(ByteSource& source, std::size_t max_blocks);

// Collects what a compressor writes.
class StringSink final : public ByteSink {
 public:
  [[nodiscard]] Status write(std::span<const std::byte> bytes) override;
  std::string text;
};

}  // namespace pelorun::testing
