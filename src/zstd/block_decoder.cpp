#include "zstd/block_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_nextInputType, ZSTD_d_forceIgnoreChecksum, ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace pelorun {

namespace {

// The first input a new frame asks for.
std::size_t frame_start_input_size() { return ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1); }

// How much input the next decoding call may take so that it decodes at most
// one block. `hint` is what the last ZSTD_decompressStream call returned; it
// also counts the header of the block after the next one, and a call that
// decodes a good block and then meets a bad header fails whole, discarding
// the good block's output. Without that header, the bad header fails a call
// of its own and every good byte before it is delivered.
std::size_t one_block_of_input(ZSTD_DCtx* context, std::size_t hint) {
  constexpr std::size_t block_header_size = 3;
  if (ZSTD_nextInputType(context) == ZSTDnit_block && hint > block_header_size) {
    return hint - block_header_size;
  }
  return hint;
}

}  // namespace

struct BlockDecoder::ChecksumState {
  // Enough bytes of a frame's start for ZSTD_getFrameHeader.
  static constexpr std::size_t header_max = ZSTD_FRAMEHEADERSIZE_MAX;

  XXH64_state_t content_hash{};
  std::array<std::byte, header_max> header{};
  std::size_t header_size = 0;
  std::array<std::byte, 4> last_bytes{};  // a ring: the newest byte at last_bytes_size - 1
  std::size_t last_bytes_size = 0;

  void reset() {
    XXH64_reset(&content_hash, 0);
    header_size = 0;
    last_bytes_size = 0;
  }

  void add(std::span<const std::byte> consumed, std::span<const std::byte> produced) {
    const std::size_t to_header = std::min(consumed.size(), header_max - header_size);
    std::memcpy(header.data() + header_size, consumed.data(), to_header);
    header_size += to_header;
    for (const std::byte byte : consumed.last(std::min<std::size_t>(consumed.size(), 4))) {
      last_bytes[last_bytes_size % 4] = byte;
      ++last_bytes_size;
    }
    XXH64_update(&content_hash, produced.data(), produced.size());
  }

  // A frame without a checksum (or a legacy one) always matches.
  [[nodiscard]] bool matches() const {
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, header.data(), header_size) != 0 || frame.frameType != ZSTD_frame ||
        !frame.checksumFlag || last_bytes_size < 4) {
      return true;
    }
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto byte = static_cast<std::uint8_t>(last_bytes[(last_bytes_size + i) % 4]);
      stored |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return stored == static_cast<std::uint32_t>(XXH64_digest(&content_hash));
  }
};

Error checksum_mismatch_error() { return Error(ErrorKind::other, ZSTD_getErrorString(ZSTD_error_checksum_wrong)); }

Error decoding_out_of_memory_error() {
  return Error(ErrorKind::out_of_memory, "out of memory while decoding the payload");
}

BlockDecoder::BlockDecoder(std::unique_ptr<ByteSource> payload, DecompressionContext context, FrameChecksums checksums)
    : payload_(std::move(payload)),
      context_(std::move(context)),
      input_(std::make_unique_for_overwrite<std::byte[]>(ZSTD_DStreamInSize())),
      capacity_(ZSTD_DStreamInSize()) {
  if (checksums == FrameChecksums::reported_at_frame_end) {
    checksum_ = std::make_unique<ChecksumState>();
  }
  start_frame();
}

BlockDecoder::BlockDecoder(BlockDecoder&&) noexcept = default;
BlockDecoder& BlockDecoder::operator=(BlockDecoder&&) noexcept = default;
BlockDecoder::~BlockDecoder() = default;

Result<BlockDecoder> BlockDecoder::create(std::unique_ptr<ByteSource> payload, FrameChecksums checksums) {
  PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
  if (checksums == FrameChecksums::reported_at_frame_end) {
    if (const std::size_t result =
            ZSTD_DCtx_setParameter(context.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
        ZSTD_isError(result)) {
      return fail(zstd_error(result));
    }
  }
  return BlockDecoder(std::move(payload), std::move(context), checksums);
}

Status BlockDecoder::restart(std::unique_ptr<ByteSource> payload) {
  if (const std::size_t reset = ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only); ZSTD_isError(reset)) {
    return fail(zstd_error(reset));
  }
  // The stage ZSTD_nextInputType reads, as create_decompression_context sets it.
  if (const std::size_t begun = ZSTD_decompressBegin(context_.get()); ZSTD_isError(begun)) {
    return fail(zstd_error(begun));
  }
  payload_ = std::move(payload);
  pos_ = 0;
  filled_ = 0;
  frame_finished_ = false;
  input_ended_ = false;
  start_frame();
  return {};
}

void BlockDecoder::start_frame() {
  hint_ = frame_start_input_size();
  if (checksum_) {
    checksum_->reset();
  }
}

Status BlockDecoder::note_result(std::size_t result, std::span<const std::byte> consumed,
                                 std::span<const std::byte> produced, Step& step) {
  if (ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  if (checksum_) {
    checksum_->add(consumed, produced);
  }
  if (result != 0) {
    hint_ = result;
  } else if (!frame_finished_) {
    frame_finished_ = true;
    step.outcome = checksum_ && !checksum_->matches() ? DecodeOutcome::checksum_mismatch : DecodeOutcome::frame_end;
  }
  return {};
}

Result<std::size_t> BlockDecoder::flush(std::span<std::byte> out) {
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer empty{nullptr, 0, 0};
  const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &empty);
  Step step;
  PELORUN_TRY(note_result(result, {}, out.first(output.pos), step));
  return output.pos;
}

Result<BlockDecoder::Step> BlockDecoder::decode(std::span<std::byte> out) {
  Step step;
  for (;;) {
    if (!input_ended_ && pos_ >= filled_) {
      PELORUN_TRY_ASSIGN(const std::size_t count, payload_->read(std::span(input_.get(), capacity_)));
      pos_ = 0;
      filled_ = count;
      input_ended_ = count == 0;
    }
    if (input_ended_) {
      if (!frame_finished_) {
        return fail(ErrorKind::unexpected_end_of_data, "incomplete frame");
      }
      step.outcome = DecodeOutcome::payload_end;
      return step;
    }
    if (frame_finished_) {
      // A new frame begins here.
      if (const std::size_t reset = ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only); ZSTD_isError(reset)) {
        return fail(zstd_error(reset));
      }
      frame_finished_ = false;
      start_frame();
    }
    // Input for the rest of one block only (see one_block_of_input).
    const std::span<const std::byte> available(input_.get() + pos_, filled_ - pos_);
    ZSTD_inBuffer input{available.data(), std::min(one_block_of_input(context_.get(), hint_), available.size()), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
    PELORUN_TRY(note_result(result, available.first(input.pos), out.first(output.pos), step));
    pos_ += input.pos;
    step.size = output.pos;
    if (output.pos > 0 || ends_frame(step.outcome)) {
      return step;
    }
  }
}

}  // namespace pelorun
