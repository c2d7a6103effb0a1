#include "zstd/frame_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // the buffer-less decoding calls, ZSTD_BLOCKSIZE_MAX, ZSTD_decodingBufferSize_min
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "zstd/block_decoder.h"  // checksum_mismatch_error

namespace pelorun {

static_assert(FrameDecoder::block_capacity == ZSTD_BLOCKSIZE_MAX);

namespace {

// A block's bytes, and as much again read ahead.
constexpr std::size_t input_capacity = 2 * FrameDecoder::block_capacity;

FrameChunk failed(Error error) {
  return FrameChunk{.offset = 0, .size = 0, .after = DecodeOutcome::failure, .failure = std::move(error)};
}

FrameChunk decode_again(const FrameScanner::Frame& frame, std::uint64_t skip) {
  return FrameChunk{.offset = 0, .size = 0, .after = DecodeOutcome::failure,
                    .failure = DecodeAgain{.frame = frame, .skip = skip}};
}

FrameChunk ended(DecodeOutcome after) { return FrameChunk{.offset = 0, .size = 0, .after = after, .failure = {}}; }

}  // namespace

// The frame's compressed bytes waiting to be decoded, and its header, kept
// for the content size it records.
struct FrameDecoder::Input {
  std::unique_ptr<std::byte[]> bytes = std::make_unique_for_overwrite<std::byte[]>(input_capacity);
  std::size_t position = 0;
  std::size_t filled = 0;
  std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> header{};
  std::size_t header_size = 0;

  // Makes `count` bytes ready at `position`, or as many as the frame's bytes
  // still hold; gives how many are ready.
  Result<std::size_t> fill(ScannedBytes& frame, std::size_t count) {
    if (filled - position < count) {
      std::memmove(bytes.get(), bytes.get() + position, filled - position);
      filled -= position;
      position = 0;
      while (filled < count) {
        PELORUN_TRY_ASSIGN(const std::size_t read, frame.read(std::span(bytes.get() + filled, input_capacity - filled)));
        if (read == 0) {
          break;
        }
        filled += read;
      }
    }
    return filled - position;
  }
};

ScannedBytes::ScannedBytes(ByteSource& payload, std::uint64_t offset, std::uint64_t size,
                           std::optional<ScannedDigest> digest)
    : payload_(&payload),
      offset_(offset),
      left_(size),
      expected_(digest),
      hasher_(digest ? digest->seed : 0) {}

ScannedBytes::ScannedBytes(ByteSource& payload, const FrameScanner::Frame& frame)
    : ScannedBytes(payload, frame.offset, frame.size, frame.digest) {}

Status ScannedBytes::check_digest(const ScannedDigestHasher& hasher) const {
  if (expected_ && hasher.digest() != *expected_) {
    return fail(checksum_mismatch_error());
  }
  return {};
}

Result<std::size_t> ScannedBytes::read(std::span<std::byte> out) {
  std::lock_guard lock(mutex_);
  if (left_ == 0) {
    PELORUN_TRY(check_digest(hasher_));
    return 0;
  }
  if (out.empty()) {
    return 0;
  }
  const std::span<std::byte> wanted = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_)));
  PELORUN_TRY_ASSIGN(const std::size_t count, payload_->read_at(offset_, wanted));
  if (count == 0 && expected_) {
    return fail(checksum_mismatch_error());  // cut since the scan
  }
  if (expected_) {
    hasher_.update(wanted.first(count));
  }
  offset_ += count;
  left_ -= count;
  return count;
}

Status ScannedBytes::check() {
  std::lock_guard lock(mutex_);
  if (!expected_) {
    return {};
  }
  ScannedDigestHasher hasher = hasher_;
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(left_, 64 * 1024)));
  for (std::uint64_t offset = offset_, left = left_; left > 0;) {
    const std::span<std::byte> wanted =
        std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
    PELORUN_TRY_ASSIGN(const std::size_t count, payload_->read_at(offset, wanted));
    if (count == 0) {
      return fail(checksum_mismatch_error());
    }
    hasher.update(wanted.first(count));
    offset += count;
    left -= count;
  }
  return check_digest(hasher);
}

FrameDecoder::FrameDecoder(ByteSource& payload, std::span<std::byte> ring, DecompressionContext context)
    : payload_(&payload), ring_(ring), context_(std::move(context)), input_(std::make_unique<Input>()) {}

FrameDecoder::FrameDecoder(FrameDecoder&&) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&&) noexcept = default;
FrameDecoder::~FrameDecoder() = default;

Result<FrameDecoder> FrameDecoder::create(ByteSource& payload, std::span<std::byte> ring) {
  PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
  return FrameDecoder(payload, ring, std::move(context));
}

bool FrameDecoder::decode(const FrameScanner::Frame& frame, FrameChunkReader& reader) {
  ScannedBytes bytes(*payload_, frame);
  Input& input = *input_;
  input.position = 0;
  input.filled = 0;
  input.header_size = 0;
  std::uint64_t delivered = 0;
  std::uint64_t content_left = ZSTD_CONTENTSIZE_UNKNOWN;
  const auto last = [&reader](FrameChunk chunk) {
    reader.publish(std::move(chunk));
    return true;
  };
  // The streaming decoder keeps a frame's history in a buffer of its own: the
  // whole frame when it fits there, else the window and a few blocks, reused
  // in turn, whose reuse decides what a match reaching further back than the
  // window meets (a failure, so far). The ring holds more, so such a frame is
  // decoded here by the streaming decoder too, into the ring.
  {
    Result<std::size_t> ready = input.fill(bytes, ZSTD_FRAMEHEADERSIZE_MAX);
    if (!ready) {
      return last(failed(std::move(ready).error()));
    }
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, input.bytes.get(), *ready) == 0 &&
        header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        ZSTD_decodingBufferSize_min(header.windowSize, header.frameContentSize) < header.frameContentSize) {
      return decode_in_stream(frame, bytes, reader);
    }
  }
  if (const std::size_t begun = ZSTD_decompressBegin(context_.get()); ZSTD_isError(begun)) {
    return last(failed(zstd_error(begun)));
  }
  for (std::size_t needed = ZSTD_nextSrcSizeToDecompress(context_.get()); needed > 0;
       needed = ZSTD_nextSrcSizeToDecompress(context_.get())) {
    Result<std::size_t> ready = input.fill(bytes, needed);
    if (!ready) {
      return last(failed(std::move(ready).error()));
    }
    if (*ready < needed) {
      return last(decode_again(frame, delivered));
    }
    const std::span<const std::byte> block(input.bytes.get() + input.position, needed);
    const ZSTD_nextInputType_e type = ZSTD_nextInputType(context_.get());
    std::size_t offset = write_;
    std::size_t capacity = 0;
    if (type == ZSTDnit_frameHeader) {
      const std::size_t kept = std::min(needed, input.header.size() - input.header_size);
      std::memcpy(input.header.data() + input.header_size, block.data(), kept);
      input.header_size += kept;
    } else if (type == ZSTDnit_blockHeader && content_left == ZSTD_CONTENTSIZE_UNKNOWN) {
      ZSTD_frameHeader header{};
      if (ZSTD_getFrameHeader(&header, input.header.data(), input.header_size) == 0) {
        content_left = header.frameContentSize;
      }
    } else if (type == ZSTDnit_block || type == ZSTDnit_lastBlock) {
      // The library may write anywhere in the room it is given, so all of it
      // must hold nothing the reader has still to read.
      capacity = static_cast<std::size_t>(std::min<std::uint64_t>(block_capacity, content_left));
      offset = write_ + capacity <= ring_.size() ? write_ : 0;
      if (!reader.wait_for_room(write_, offset, capacity)) {
        return false;
      }
    }
    const std::size_t produced =
        ZSTD_decompressContinue(context_.get(), ring_.data() + offset, capacity, block.data(), block.size());
    if (ZSTD_isError(produced)) {
      if (ZSTD_getErrorCode(produced) == ZSTD_error_checksum_wrong) {
        // Every byte of the frame is out; the reader meets this past them.
        return last(ended(DecodeOutcome::checksum_mismatch));
      }
      return last(decode_again(frame, delivered));
    }
    input.position += needed;
    if (produced > 0) {
      write_ = offset + produced;
      delivered += produced;
      if (content_left != ZSTD_CONTENTSIZE_UNKNOWN) {
        content_left -= produced;
      }
      reader.publish(FrameChunk{.offset = offset, .size = produced, .after = DecodeOutcome::frame_goes_on, .failure = {}});
    }
  }
  // Bytes after the frame's end: only a payload changed since the scan has them.
  Result<std::size_t> more = input.fill(bytes, 1);
  if (!more) {
    return last(failed(std::move(more).error()));
  }
  if (*more > 0) {
    return last(decode_again(frame, delivered));
  }
  return last(ended(DecodeOutcome::frame_end));
}

namespace {

// The frame's bytes from where the decoder's input stands: those it has
// read already, then the rest.
class RestOfFrame final : public ByteSource {
 public:
  RestOfFrame(std::span<const std::byte> read_already, ByteSource& rest)
      : read_already_(read_already), rest_(&rest) {}

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (read_already_.empty()) {
      return rest_->read(out);
    }
    const std::size_t count = std::min(out.size(), read_already_.size());
    std::memcpy(out.data(), read_already_.data(), count);
    read_already_ = read_already_.subspan(count);
    return count;
  }

 private:
  std::span<const std::byte> read_already_;
  ByteSource* rest_;
};

}  // namespace

bool FrameDecoder::decode_in_stream(const FrameScanner::Frame& frame, ScannedBytes& bytes, FrameChunkReader& reader) {
  const auto last = [&reader](FrameChunk chunk) {
    reader.publish(std::move(chunk));
    return true;
  };
  Input& input = *input_;
  auto rest = std::make_unique<RestOfFrame>(
      std::span(input.bytes.get() + input.position, input.filled - input.position), bytes);
  // One for all such frames: its buffers are the size of the window.
  if (stream_decoder_) {
    if (Status restarted = stream_decoder_->restart(std::move(rest)); !restarted) {
      return last(failed(std::move(restarted).error()));
    }
  } else {
    // A wrong checksum fails the call that meets it, and the frame is decoded
    // again in sequence, which hands over its last bytes first.
    Result<BlockDecoder> created = BlockDecoder::create(std::move(rest), FrameChecksums::checked_by_library);
    if (!created) {
      return last(failed(std::move(created).error()));
    }
    stream_decoder_ = std::make_unique<BlockDecoder>(std::move(*created));
  }
  BlockDecoder& decoder = *stream_decoder_;
  std::uint64_t delivered = 0;
  for (;;) {
    // Room for one block's output, which is what one call gives.
    const std::size_t offset = write_ + block_capacity <= ring_.size() ? write_ : 0;
    if (!reader.wait_for_room(write_, offset, block_capacity)) {
      return false;
    }
    Result<BlockDecoder::Step> step = decoder.decode(ring_.subspan(offset, block_capacity));
    if (!step) {
      return last(decode_again(frame, delivered));
    }
    if (step->size > 0) {
      write_ = offset + step->size;
      delivered += step->size;
      reader.publish(FrameChunk{.offset = offset, .size = step->size, .after = DecodeOutcome::frame_goes_on,
                                .failure = {}});
    }
    switch (step->outcome) {
      case DecodeOutcome::frame_goes_on:
        break;
      case DecodeOutcome::checksum_mismatch:
        return last(ended(DecodeOutcome::checksum_mismatch));
      case DecodeOutcome::frame_end: {
        // Bytes after the frame's end: only a payload changed since the
        // scan has them. A byte of room shows them without handing them over.
        std::byte after[1];
        const Result<BlockDecoder::Step> more = decoder.decode(after);
        if (more && more->outcome == DecodeOutcome::payload_end) {
          return last(ended(DecodeOutcome::frame_end));
        }
        return last(decode_again(frame, delivered));
      }
      case DecodeOutcome::payload_end:
      case DecodeOutcome::failure:
        return last(decode_again(frame, delivered));
    }
  }
}

}  // namespace pelorun
