#include "zstd/zstd_compressor.h"

#include <algorithm>
#include <cstring>
#include <string>

// For ZSTD_getCParams: the level's own parameters.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace pelorun {

namespace {

constexpr std::size_t input_buffer_size = 1 << 20;

// The library's name for the fault, under the text users see for any
// compression failure.
Error compression_error(std::size_t code) {
  return Error(ErrorKind::other, std::string("Compression failed: ") + ZSTD_getErrorName(code));
}

Status set_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(result)) {
    return fail(compression_error(result));
  }
  return {};
}

}  // namespace

void ZstdCompressor::ContextDeleter::operator()(ZSTD_CCtx_s* context) const noexcept {
  ZSTD_freeCCtx(context);
}

ZstdCompressor::ZstdCompressor(std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context, ByteSink& output)
    : context_(std::move(context)),
      output_(&output),
      input_(input_buffer_size),
      out_buffer_(ZSTD_CStreamOutSize()) {}

ZstdCompressor::ZstdCompressor(ZstdCompressor&&) noexcept = default;
ZstdCompressor& ZstdCompressor::operator=(ZstdCompressor&&) noexcept = default;
ZstdCompressor::~ZstdCompressor() = default;

Result<ZstdCompressor> ZstdCompressor::create(const CompressionSettings& settings, ByteSink& output) {
  if (settings.level < min_compression_level || settings.level > max_compression_level) {
    return fail(ErrorKind::invalid_input, "Compression level must be from " +
                                              std::to_string(min_compression_level) + " to " +
                                              std::to_string(max_compression_level));
  }
  std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context(ZSTD_createCCtx());
  if (!context) {
    return fail(ErrorKind::out_of_memory, "Compression failed: out of memory");
  }
  ZSTD_CCtx* raw = context.get();
  PELORUN_TRY(set_parameter(raw, ZSTD_c_compressionLevel, settings.level));
  PELORUN_TRY(set_parameter(raw, ZSTD_c_checksumFlag, 1));
  // A libzstd built without threads (Debian's static one) refuses workers;
  // it still compresses, on the calling thread, to different bytes.
  if (const std::size_t result = ZSTD_CCtx_setParameter(raw, ZSTD_c_nbWorkers, std::max(settings.threads, 1));
      ZSTD_isError(result) && ZSTD_getErrorCode(result) != ZSTD_error_parameter_unsupported) {
    return fail(compression_error(result));
  }
  // The level's own window, never above what the launcher decodes. Long
  // distance matching (which zstd turns on by itself for the largest
  // windows) keeps to this window too.
  const unsigned long long size_hint = settings.pledged_size.value_or(ZSTD_CONTENTSIZE_UNKNOWN);
  const ZSTD_compressionParameters parameters = ZSTD_getCParams(settings.level, size_hint, 0);
  PELORUN_TRY(set_parameter(raw, ZSTD_c_windowLog,
                            std::min(static_cast<int>(parameters.windowLog), max_window_log)));
  if (settings.pledged_size) {
    const std::size_t result = ZSTD_CCtx_setPledgedSrcSize(raw, *settings.pledged_size);
    if (ZSTD_isError(result)) {
      return fail(compression_error(result));
    }
  }
  return ZstdCompressor(std::move(context), output);
}

Status ZstdCompressor::write(std::span<const std::byte> bytes) {
  if (bytes.empty()) {
    return {};
  }
  if (filled_ + bytes.size() <= input_.size()) {
    std::memcpy(input_.data() + filled_, bytes.data(), bytes.size());
    filled_ += bytes.size();
    return {};
  }
  if (filled_ > 0) {
    PELORUN_TRY(compress(std::span(input_).first(filled_), false));
    filled_ = 0;
  }
  if (bytes.size() >= input_.size()) {
    return compress(bytes, false);
  }
  std::memcpy(input_.data(), bytes.data(), bytes.size());
  filled_ = bytes.size();
  return {};
}

Status ZstdCompressor::finish() {
  PELORUN_TRY(compress(std::span(input_).first(filled_), true));
  filled_ = 0;
  return {};
}

Status ZstdCompressor::compress(std::span<const std::byte> bytes, bool end) {
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    ZSTD_outBuffer out{out_buffer_.data(), out_buffer_.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(context_.get(), &out, &in, directive);
    if (ZSTD_isError(remaining)) {
      return fail(compression_error(remaining));
    }
    if (out.pos > 0) {
      PELORUN_TRY(output_->write(std::span(out_buffer_).first(out.pos)));
    }
    // ZSTD_e_continue is done once the input is taken; ZSTD_e_end once
    // everything, the frame's end included, has been flushed.
    if (end ? remaining == 0 : in.pos == in.size) {
      return {};
    }
  }
}

}  // namespace pelorun
