#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "zstd/block_decoder.h"

namespace pelorun {

// The payload seen through Zstandard streaming decompression, decoded on
// demand: each read decodes just enough to return at least one byte.
// Several frames one after another read as one stream; the data ends cleanly
// only when the payload ends right after a complete frame ("incomplete frame"
// otherwise). Frame checksums are checked by the library, in the call that
// decodes a frame's last block.
class DecompressingReader final : public ByteSource {
 public:
  [[nodiscard]] static Result<DecompressingReader> create(std::unique_ptr<ByteSource> payload);

  DecompressingReader(DecompressingReader&&) noexcept;
  DecompressingReader& operator=(DecompressingReader&&) noexcept;
  ~DecompressingReader() override;

  // 1..n bytes, or 0 once the data has ended (and on every later call).
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  explicit DecompressingReader(BlockDecoder decoder);

  BlockDecoder decoder_;
};

}  // namespace pelorun
