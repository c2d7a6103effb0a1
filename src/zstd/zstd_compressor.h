#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/byte_sink.h"
#include "base/error.h"

namespace pelorun {

inline constexpr int min_compression_level = 1;
inline constexpr int max_compression_level = 22;

struct CompressionSettings {
  int level = 3;
  // Frames compressed at once, at least 1. The bytes do not depend on it.
  int threads = 1;
  // The exact number of bytes that will be written; finish() fails when it
  // was not (a source that changed while it was read).
  std::optional<std::uint64_t> pledged_size;
};

// Zstandard compression into another sink, as a sequence of independent
// frames of about payload_frame_size bytes of input each, cut where
// choose_frame_end() says, each with its content size and checksum, so that
// a reader can decode them apart. Frames are compressed on `threads` threads, each frame by one
// thread alone, and written in order: the output is the same for any thread
// count and any way the input is split into writes. finish() writes the last
// frame; without it the output is incomplete.
class ZstdCompressor final : public ByteSink {
 public:
  [[nodiscard]] static Result<ZstdCompressor> create(const CompressionSettings& settings, ByteSink& output);

  ZstdCompressor(ZstdCompressor&&) noexcept;
  ZstdCompressor& operator=(ZstdCompressor&&) noexcept;
  // Stops the compressing threads after the frames they hold.
  ~ZstdCompressor() override;

  [[nodiscard]] Status write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Status finish();

 private:
  // The threads, their frames to compress and their finished frames.
  struct Pool;
  ZstdCompressor(std::unique_ptr<Pool> pool, ByteSink& output, std::optional<std::uint64_t> pledged_size);

  // Hands the first `frame_size` bytes gathered over as a frame, waiting
  // first when as many frames as allowed are under way; the rest stays.
  [[nodiscard]] Status submit_frame(std::size_t frame_size);
  // Writes the finished frames that are next in order; with `wait`, waits
  // for the next one first.
  [[nodiscard]] Status write_finished(bool wait);

  std::unique_ptr<Pool> pool_;
  ByteSink* output_;
  std::unique_ptr<std::byte[]> frame_input_;
  std::size_t filled_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> pledged_size_;
  std::uint64_t frames_submitted_ = 0;
  std::uint64_t frames_written_ = 0;
};

}  // namespace pelorun
