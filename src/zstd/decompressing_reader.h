#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "zstd/zstd_context.h"
#include "package/package.h"

namespace pelorun {

// The payload seen through Zstandard streaming decompression, decoded on
// demand: each read decodes just enough to return at least one byte.
// Several frames one after another read as one stream; the data ends cleanly
// only when the payload ends right after a complete frame ("incomplete frame"
// otherwise).
class DecompressingReader final : public ByteSource {
 public:
  [[nodiscard]] static Result<DecompressingReader> create(PayloadStream payload);

  DecompressingReader(DecompressingReader&&) noexcept;
  DecompressingReader& operator=(DecompressingReader&&) noexcept;
  ~DecompressingReader() override;

  // 1..n bytes, or 0 once the data has ended (and on every later call).
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  enum class State { reading, input_ended, done };

  DecompressingReader(PayloadStream payload, std::unique_ptr<std::byte[]> input, std::size_t capacity,
                      DecompressionContext context);

  PayloadStream payload_;
  std::unique_ptr<std::byte[]> input_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  DecompressionContext context_;
  std::size_t hint_ = frame_start_input_size();  // what the library last asked for as input
  bool frame_finished_ = false;
  State state_ = State::reading;
};

}  // namespace pelorun
