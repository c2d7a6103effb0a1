#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/byte_sink.h"

struct ZSTD_CCtx_s;

namespace pelorun {

inline constexpr int min_compression_level = 1;
inline constexpr int max_compression_level = 22;
// The launcher's decoder refuses frames whose window is larger than 2^27.
inline constexpr int max_window_log = 27;

struct CompressionSettings {
  int level = 3;
  // Worker threads, at least 1. Any count gives the same bytes (zstd's
  // multithreaded output does not depend on it), but single-threaded mode
  // would not, so it is used only when libzstd has no threads at all.
  int threads = 1;
  // The exact number of bytes that will be written, recorded in the frame.
  std::optional<std::uint64_t> pledged_size;
};

// Zstandard compression with frame checksums into another sink. finish()
// ends the frame; without it the output is incomplete.
class ZstdCompressor final : public ByteSink {
 public:
  [[nodiscard]] static Result<ZstdCompressor> create(const CompressionSettings& settings, ByteSink& output);

  ZstdCompressor(ZstdCompressor&&) noexcept;
  ZstdCompressor& operator=(ZstdCompressor&&) noexcept;
  ~ZstdCompressor() override;

  [[nodiscard]] Status write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Status finish();

 private:
  struct ContextDeleter {
    void operator()(ZSTD_CCtx_s* context) const noexcept;
  };
  ZstdCompressor(std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context, ByteSink& output);

  [[nodiscard]] Status compress(std::span<const std::byte> bytes, bool end);

  std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context_;
  ByteSink* output_;
  std::vector<std::byte> input_;  // gathers small writes (tar headers) into larger calls
  std::size_t filled_ = 0;
  std::vector<std::byte> out_buffer_;
};

}  // namespace pelorun
