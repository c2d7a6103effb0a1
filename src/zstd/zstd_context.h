#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"

struct ZSTD_DCtx_s;

namespace pelorun {

struct DecompressionContextDeleter {
  void operator()(ZSTD_DCtx_s* context) const noexcept;
};
using DecompressionContext = std::unique_ptr<ZSTD_DCtx_s, DecompressionContextDeleter>;

// A zstd decompression context as the launcher uses it: streaming
// initialised, no dictionary, the library's defaults otherwise (its window
// limit, checksum verification).
[[nodiscard]] Result<DecompressionContext> create_decompression_context();

// The first input a new frame asks for.
[[nodiscard]] std::size_t frame_start_input_size();

// How much input the next decoding call may take so that it decodes at most
// one block. `hint` is what the last ZSTD_decompressStream call returned; it
// also counts the header of the block after the next one, and a call that
// decodes a good block and then meets a bad header fails whole, discarding
// the good block's output. Without that header, the bad header fails a call
// of its own and every good byte before it is delivered.
[[nodiscard]] std::size_t one_block_of_input(ZSTD_DCtx_s* context, std::size_t hint);

// The library's name for an error code ("Unknown frame descriptor", ...).
[[nodiscard]] Error zstd_error(std::size_t code);

}  // namespace pelorun
