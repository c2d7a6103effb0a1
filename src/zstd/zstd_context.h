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
// limit, checksum verification; BlockDecoder may take that over).
[[nodiscard]] Result<DecompressionContext> create_decompression_context();

// The library's name for an error code ("Unknown frame descriptor", ...).
[[nodiscard]] Error zstd_error(std::size_t code);

}  // namespace pelorun
