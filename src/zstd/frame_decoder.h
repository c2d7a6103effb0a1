#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "base/error.h"
#include "base/file.h"
#include "zstd/block_decoder.h"
#include "zstd/decode_outcome.h"
#include "zstd/frame_scanner.h"
#include "zstd/scanned_digest.h"
#include "zstd/zstd_context.h"

namespace pelorun {

// Bytes of the payload a scan read, read again at their offsets; the
// payload must outlive them. With the scan's digest they are held to what
// the scan saw: the read that would end them fails instead, as a wrong
// frame checksum does, when they differ (a side file written to meanwhile),
// and so does a read that finds them cut short. One thread may read while
// another calls check().
class ScannedBytes final : public ByteSource {
 public:
  ScannedBytes(ByteSource& payload, std::uint64_t offset, std::uint64_t size, std::optional<ScannedDigest> digest);
  // A frame's bytes.
  ScannedBytes(ByteSource& payload, const FrameScanner::Frame& frame);

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;
  // Whether all of them match, those not read yet read here (and not handed
  // over): for a reader that stops before their end.
  [[nodiscard]] Status check();

 private:
  [[nodiscard]] Status check_digest(const ScannedDigestHasher& hasher) const;

  std::mutex mutex_;
  ByteSource* payload_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::optional<ScannedDigest> expected_;
  ScannedDigestHasher hasher_;
};

// Decoding failed where the streaming decoder might go on, or fail
// otherwise: the frame is to be decoded again in sequence, its first `skip`
// bytes (those handed over already) passed over.
struct DecodeAgain {
  FrameScanner::Frame frame;
  std::uint64_t skip = 0;
};

// A piece of a frame decoded into the ring: the output of one decoding call
// at most (a reader may join consecutive ones), then what the reader meets
// after it.
struct FrameChunk {
  std::size_t offset = 0;  // in the ring
  std::size_t size = 0;
  DecodeOutcome after = DecodeOutcome::frame_goes_on;
  // Set when `after` is failure: the error, or how to decode the frame again.
  std::optional<std::variant<Error, DecodeAgain>> failure;
};

// Where a FrameDecoder's chunks go: whoever reads its ring.
class FrameChunkReader {
 public:
  virtual ~FrameChunkReader() = default;
  // Waits until `size` bytes at `offset` of the ring hold nothing unread,
  // the decoder's last output having ended at `write`; false once the reader
  // stops, which ends decoding.
  [[nodiscard]] virtual bool wait_for_room(std::size_t write, std::size_t offset, std::size_t size) = 0;
  // In order; a chunk after which anything but frame_goes_on comes is the
  // frame's last.
  virtual void publish(FrameChunk chunk) = 0;
};

// Decodes frames the FrameScanner found, one at a time, with the library's
// buffer-less calls, one block per call, straight into a ring the reader
// copies from in place: the ring is the frame's window, and the library
// keeps none of its own. A block gets at most the room the streaming decoder
// would give it, so it decodes alike; where the outcome could still differ
// (a damaged or cut frame, bytes after its end) the frame's last chunk says
// to decode it again in sequence. Why, in docs/ARCHITECTURE.md ("Frames
// decoded in parallel").
class FrameDecoder {
 public:
  // The most a block decodes to (ZSTD_BLOCKSIZE_MAX).
  static constexpr std::size_t block_capacity = std::size_t{128} << 10;
  // A ring for frames whose window is at most `max_window_size`: a block that
  // does not fit at the ring's end goes to its start, and with the window and
  // two blocks, what it writes over there is older than the window, whatever
  // the ring held.
  [[nodiscard]] static constexpr std::size_t ring_size(std::uint64_t max_window_size) {
    return static_cast<std::size_t>(max_window_size) + 2 * block_capacity;
  }

  // Reads frames at their offsets in `payload`, which must outlive it, and
  // decodes into `ring`, of ring_size() for the largest window it is given.
  [[nodiscard]] static Result<FrameDecoder> create(ByteSource& payload, std::span<std::byte> ring);

  FrameDecoder(FrameDecoder&&) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) noexcept;
  ~FrameDecoder();

  // Decodes `frame` into the ring after what it decoded last, handing its
  // chunks to `reader` up to the last; false once the reader stops.
  [[nodiscard]] bool decode(const FrameScanner::Frame& frame, FrameChunkReader& reader);

 private:
  struct Input;

  FrameDecoder(ByteSource& payload, std::span<std::byte> ring, DecompressionContext context);
  // A frame larger than the streaming decoder's buffer, decoded by it.
  [[nodiscard]] bool decode_in_stream(const FrameScanner::Frame& frame, ScannedBytes& bytes, FrameChunkReader& reader);

  ByteSource* payload_;
  std::span<std::byte> ring_;
  DecompressionContext context_;
  std::unique_ptr<Input> input_;
  std::unique_ptr<BlockDecoder> stream_decoder_;  // once a frame has needed it
  std::size_t write_ = 0;  // where the ring's last block ended
};

}  // namespace pelorun
