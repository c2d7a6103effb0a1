#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "zstd/decode_outcome.h"
#include "zstd/zstd_context.h"

namespace pelorun {

// Who checks a frame's stored checksum against its decoded data.
enum class FrameChecksums {
  // The library: the decoding call that reaches a wrong checksum fails, and
  // the output of that call is lost with it.
  checked_by_library,
  // The decoder itself: a wrong checksum is reported beside the frame's last
  // bytes (DecodeOutcome::checksum_mismatch), so the caller decides when it surfaces.
  reported_at_frame_end,
};

// The payload's zstd frames decoded one after another as one stream, at most
// one block per decoding call: each call is fed input for the rest of one
// block only, so a call that fails has no good output to take down with it,
// and every byte before a fault can be delivered. The payload ends cleanly
// only right after a complete frame ("incomplete frame" otherwise).
class BlockDecoder {
 public:
  // What one decode() call did.
  struct Step {
    std::size_t size = 0;  // bytes written to the output
    // Never failure: a failed call gives its error instead.
    DecodeOutcome outcome = DecodeOutcome::frame_goes_on;
  };

  // Decodes what `payload` gives from its current position to its end.
  [[nodiscard]] static Result<BlockDecoder> create(std::unique_ptr<ByteSource> payload, FrameChecksums checksums);

  BlockDecoder(BlockDecoder&&) noexcept;
  BlockDecoder& operator=(BlockDecoder&&) noexcept;
  ~BlockDecoder();

  // Decodes `payload` from here on, as a decoder just created would, keeping
  // the library's buffers.
  [[nodiscard]] Status restart(std::unique_ptr<ByteSource> payload);

  // Hands over output the library still holds from the last call (when the
  // output given then was too small for it), without taking input.
  [[nodiscard]] Result<std::size_t> flush(std::span<std::byte> out);

  // Decodes until some output arrives, a frame ends or the payload ends.
  // Once the payload has ended, every later call gives that same end again
  // without reading.
  [[nodiscard]] Result<Step> decode(std::span<std::byte> out);

  // Whether the payload has run out of bytes (cleanly or not).
  [[nodiscard]] bool input_ended() const noexcept { return input_ended_; }

 private:
  // The frame's data hash, its first bytes (the header says whether it has
  // a checksum) and its last four (the checksum, when it has one).
  struct ChecksumState;

  BlockDecoder(std::unique_ptr<ByteSource> payload, DecompressionContext context, FrameChecksums checksums);
  void start_frame();
  // Takes in what a ZSTD_decompressStream call returned.
  [[nodiscard]] Status note_result(std::size_t result, std::span<const std::byte> consumed,
                                   std::span<const std::byte> produced, Step& step);

  std::unique_ptr<ByteSource> payload_;
  DecompressionContext context_;
  std::unique_ptr<std::byte[]> input_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  std::size_t hint_ = 0;  // what the library last asked for as input
  bool frame_finished_ = false;
  bool input_ended_ = false;
  std::unique_ptr<ChecksumState> checksum_;  // only when checked here
};

// The library's text for a wrong frame checksum.
[[nodiscard]] Error checksum_mismatch_error();

// What a reader meets where a decoding thread ran out of memory.
[[nodiscard]] Error decoding_out_of_memory_error();

}  // namespace pelorun
