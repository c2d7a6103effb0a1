#include "zstd/decompressing_reader.h"

#include <zstd.h>

namespace pelorun {

DecompressingReader::DecompressingReader(PayloadStream payload, std::unique_ptr<std::byte[]> input,
                                         std::size_t capacity,
                                         DecompressionContext context)
    : payload_(std::move(payload)),
      input_(std::move(input)),
      capacity_(capacity),
      context_(std::move(context)) {}

DecompressingReader::DecompressingReader(DecompressingReader&&) noexcept = default;
DecompressingReader& DecompressingReader::operator=(DecompressingReader&&) noexcept = default;
DecompressingReader::~DecompressingReader() = default;

Result<DecompressingReader> DecompressingReader::create(PayloadStream payload) {
  const std::size_t capacity = ZSTD_DStreamInSize();
  auto input = std::make_unique_for_overwrite<std::byte[]>(capacity);
  PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
  return DecompressingReader(std::move(payload), std::move(input), capacity, std::move(context));
}

Result<std::size_t> DecompressingReader::read(std::span<std::byte> out) {
  if (state_ == State::done) {
    return 0;
  }
  if (state_ == State::reading) {
    // Output that the library holds back from the last call comes first.
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer empty{nullptr, 0, 0};
    const std::size_t flushed = ZSTD_decompressStream(context_.get(), &output, &empty);
    if (ZSTD_isError(flushed)) {
      return fail(zstd_error(flushed));
    }
    if (flushed == 0) {
      frame_finished_ = true;
    } else {
      hint_ = flushed;
    }
    if (output.pos > 0) {
      return output.pos;
    }
    for (;;) {
      if (pos_ >= filled_) {
        PELORUN_TRY_ASSIGN(const std::size_t count,
                           payload_.read(std::span(input_.get(), capacity_)));
        pos_ = 0;
        filled_ = count;
      }
      if (filled_ - pos_ == 0) {
        state_ = State::input_ended;
        break;
      }
      if (frame_finished_) {
        // A new frame begins here.
        if (const std::size_t reset = ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
            ZSTD_isError(reset)) {
          return fail(zstd_error(reset));
        }
        frame_finished_ = false;
        hint_ = frame_start_input_size();
      }
      // At most one block's input per call: a call that decodes a good block
      // and then fails on the next would discard the good block's output.
      ZSTD_inBuffer input{input_.get() + pos_,
                          std::min(one_block_of_input(context_.get(), hint_), filled_ - pos_), 0};
      const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
      if (ZSTD_isError(result)) {
        return fail(zstd_error(result));
      }
      if (result == 0) {
        frame_finished_ = true;
      } else {
        hint_ = result;
      }
      pos_ += std::min(input.pos, filled_ - pos_);
      if (output.pos > 0) {
        return output.pos;
      }
    }
  }
  if (frame_finished_) {
    state_ = State::done;
    return 0;
  }
  return fail(ErrorKind::unexpected_end_of_data, "incomplete frame");
}

}  // namespace pelorun
