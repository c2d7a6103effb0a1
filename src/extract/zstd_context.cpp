/*
 * Wraps zstd's decompression context in an owning handle and turns the library's error codes into
 * Error values. A context is handed out only after both setup calls have succeeded; on an earlier
 * return the handle frees it.
 */
#include "extract/zstd_context.h"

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
  if (const std::size_t result = ZSTD_initDStream(context.get()); ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  // A null dictionary of size 0 selects decoding without a dictionary.
  if (const std::size_t result = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0);
      ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  return context;
}

}  // namespace pelorun
