#include "zstd/zstd_context.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBegin
#include <zstd.h>

namespace pelorun {

void DecompressionContextDeleter::operator()(ZSTD_DCtx_s* context) const noexcept {
  ZSTD_freeDCtx(context);
}

Error zstd_error(std::size_t code) { return Error(ErrorKind::other, ZSTD_getErrorName(code)); }

Result<DecompressionContext> create_decompression_context() {
  DecompressionContext context(ZSTD_createDCtx());
  if (!context) {
    return fail(ErrorKind::out_of_memory, "failed to create a decompression context");
  }
  // Sets the stage ZSTD_nextInputType reads. Streaming sets it only once a
  // current-format frame header arrives; before that, and all through a
  // legacy frame, it would be read uninitialised, and the input split
  // between calls would depend on leftover heap contents.
  if (const std::size_t result = ZSTD_decompressBegin(context.get()); ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  if (const std::size_t result = ZSTD_initDStream(context.get()); ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  if (const std::size_t result = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0);
      ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  return context;
}

}  // namespace pelorun
