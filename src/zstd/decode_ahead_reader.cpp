#include "zstd/decode_ahead_reader.h"
#include "zstd/zstd_context.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_forceIgnoreChecksum, ZSTD_getFrameHeader
#include <zstd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace pelorun {

namespace {

constexpr std::size_t chunk_capacity = ZSTD_BLOCKSIZE_MAX;
// Enough bytes of a frame's start for ZSTD_getFrameHeader.
constexpr std::size_t frame_header_max = ZSTD_FRAMEHEADERSIZE_MAX;

// As the library itself names the fault.
Error checksum_mismatch_error() { return Error(ErrorKind::other, "Restored data doesn't match checksum"); }

}  // namespace

// Runs on the decoding thread; owns the payload and the zstd context.
class DecodeAheadReader::Decoder {
 public:
  Decoder(PayloadStream payload, DecompressionContext context)
      : payload_(std::move(payload)),
        context_(std::move(context)),
        input_(std::make_unique_for_overwrite<std::byte[]>(ZSTD_DStreamInSize())),
        capacity_(ZSTD_DStreamInSize()) {
    start_frame();
  }

  // Decodes into `out` (chunk_capacity bytes): one block at most. Returns
  // the output size; `end` is set when the payload ended cleanly.
  Result<std::size_t> decode(std::byte* out, bool& end) {
    for (;;) {
      if (pos_ >= filled_) {
        PELORUN_TRY_ASSIGN(const std::size_t count, payload_.read(std::span(input_.get(), capacity_)));
        pos_ = 0;
        filled_ = count;
      }
      if (filled_ == pos_) {
        if (frame_finished_) {
          end = true;
          return 0;
        }
        return fail(ErrorKind::unexpected_end_of_data, "incomplete frame");
      }
      if (frame_finished_) {
        if (const std::size_t reset = ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
            ZSTD_isError(reset)) {
          return fail(zstd_error(reset));
        }
        frame_finished_ = false;
        start_frame();
      }
      // Input for the rest of one block only: the call then decodes at most
      // one block, and a failing call has no good output to lose.
      const std::size_t feed = std::min(one_block_of_input(context_.get(), hint_), filled_ - pos_);
      ZSTD_inBuffer input{input_.get() + pos_, feed, 0};
      ZSTD_outBuffer output{out, chunk_capacity, 0};
      const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
      if (ZSTD_isError(result)) {
        return fail(zstd_error(result));
      }
      note_consumed(input_.get() + pos_, input.pos);
      pos_ += input.pos;
      XXH64_update(&content_hash_, out, output.pos);
      if (result == 0) {
        frame_finished_ = true;
        checksum_pending_ = !checksum_matches();
      } else {
        hint_ = result;
      }
      if (output.pos > 0 || frame_finished_) {
        return output.pos;
      }
    }
  }

  // Whether the last call decoded a frame's last bytes.
  [[nodiscard]] bool at_frame_end() const noexcept { return frame_finished_; }
  // After a frame ended: whether its stored checksum disagreed with the data.
  [[nodiscard]] bool checksum_mismatch() const noexcept { return checksum_pending_; }
  void clear_checksum_mismatch() noexcept { checksum_pending_ = false; }

 private:
  void start_frame() {
    XXH64_reset(&content_hash_, 0);
    header_size_ = 0;
    last_bytes_size_ = 0;
    hint_ = frame_start_input_size();
  }

  // Keeps the frame's first bytes (its header) and its last four (the
  // checksum, when the frame has one).
  void note_consumed(const std::byte* bytes, std::size_t count) {
    const std::size_t to_header = std::min(count, frame_header_max - header_size_);
    std::memcpy(header_.data() + header_size_, bytes, to_header);
    header_size_ += to_header;
    for (std::size_t i = count > 4 ? count - 4 : 0; i < count; ++i) {
      last_bytes_[last_bytes_size_ % 4] = bytes[i];
      ++last_bytes_size_;
    }
  }

  bool checksum_matches() {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, header_.data(), header_size_) != 0 ||
        header.frameType != ZSTD_frame || !header.checksumFlag || last_bytes_size_ < 4) {
      return true;
    }
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto byte = static_cast<std::uint8_t>(last_bytes_[(last_bytes_size_ + i) % 4]);
      stored |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return stored == static_cast<std::uint32_t>(XXH64_digest(&content_hash_));
  }

  PayloadStream payload_;
  DecompressionContext context_;
  std::unique_ptr<std::byte[]> input_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  std::size_t hint_ = 0;
  bool frame_finished_ = false;
  bool checksum_pending_ = false;
  XXH64_state_t content_hash_{};
  std::array<std::byte, frame_header_max> header_{};
  std::size_t header_size_ = 0;
  std::array<std::byte, 4> last_bytes_{};
  std::size_t last_bytes_size_ = 0;
};

Result<std::unique_ptr<DecodeAheadReader>> DecodeAheadReader::create(PayloadStream payload) {
  PELORUN_TRY_ASSIGN(DecompressionContext context, create_decompression_context());
  // Checksums are verified by the decoder itself, so that a mismatch can wait
  // until the reader reaches it.
  if (const std::size_t result =
          ZSTD_DCtx_setParameter(context.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
      ZSTD_isError(result)) {
    return fail(zstd_error(result));
  }
  auto decoder = std::make_unique<Decoder>(std::move(payload), std::move(context));
  std::unique_ptr<DecodeAheadReader> reader(new DecodeAheadReader());
  for (std::size_t i = 0; i < queue_depth; ++i) {
    reader->free_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk_capacity));
  }
  reader->thread_ = std::thread(&DecodeAheadReader::run, reader.get(), std::move(decoder));
  return reader;
}

DecodeAheadReader::~DecodeAheadReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::unique_ptr<std::byte[]> DecodeAheadReader::take_free_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
  if (stopping_) {
    return nullptr;
  }
  auto buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void DecodeAheadReader::publish(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void DecodeAheadReader::run(std::unique_ptr<Decoder> decoder) {
  for (;;) {
    std::unique_ptr<std::byte[]> buffer = take_free_buffer();
    if (!buffer) {
      return;
    }
    bool end = false;
    Result<std::size_t> decoded = decoder->decode(buffer.get(), end);
    if (!decoded) {
      publish(Chunk::failure(std::move(decoded).error()));
      return;
    }
    const bool mismatch = decoder->checksum_mismatch();
    decoder->clear_checksum_mismatch();
    const bool frame_end = !end && decoder->at_frame_end();
    if (*decoded == 0 && !frame_end && !end) {
      // Nothing to hand over yet (a skippable frame, say).
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(buffer));
      continue;
    }
    if (*decoded > 0 || frame_end) {
      // A frame's end goes over even without bytes: finish_frame() waits for it.
      Chunk chunk = Chunk::of_data(std::move(buffer), *decoded);
      chunk.frame_end = frame_end;
      // Held back on the frame's last chunk: only a reader that goes past
      // the frame's last byte meets it.
      chunk.checksum_mismatch = mismatch;
      publish(std::move(chunk));
    }
    if (mismatch) {
      return;
    }
    if (end) {
      publish(Chunk::end_of_data());
      return;
    }
  }
}

void DecodeAheadReader::next_chunk() {
  std::unique_lock lock(mutex_);
  if (current_.data) {
    free_.push_back(std::move(current_.data));
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return !ready_.empty(); });
  current_ = std::move(ready_.front());
  ready_.pop_front();
}

Result<std::size_t> DecodeAheadReader::read(std::span<std::byte> out) {
  while (current_.position == current_.size && !current_.error && !current_.end) {
    if (current_.checksum_mismatch) {
      return fail(checksum_mismatch_error());
    }
    next_chunk();
  }
  if (current_.error) {
    return fail(*current_.error);
  }
  if (current_.position == current_.size) {
    return 0;  // the end, and every later read
  }
  const std::size_t count = std::min(out.size(), current_.size - current_.position);
  std::memcpy(out.data(), current_.data.get() + current_.position, count);
  current_.position += count;
  return count;
}

Status DecodeAheadReader::finish_frame() {
  for (;;) {
    if (current_.error) {
      return fail(*current_.error);
    }
    if (current_.end) {
      return {};
    }
    if (current_.frame_end) {
      current_.position = current_.size;
      if (current_.checksum_mismatch) {
        return fail(checksum_mismatch_error());
      }
      return {};
    }
    next_chunk();
  }
}

}  // namespace pelorun
