#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "zstd/payload_frames.h"

namespace pelorun {

// The payload decoded on a pool of threads, several zstd frames at once, and
// read in order. How it finds, decodes and hands over frames is in
// docs/ARCHITECTURE.md ("Frames decoded in parallel").
//
// What the reader sees is exactly what the DecodeAheadReader gives for the
// same payload: the same bytes, and a fault where and as it would arrive
// there (a wrong checksum once the reader goes past the frame's last byte; a
// fault in a frame the reader never reaches is never reported). Memory is one
// ring per decoder, whatever the payload: the largest window a decoder takes
// on (max_window_size; frames that need more are decoded in sequence) and two
// blocks. A payload that cannot be read at offsets (no position()) is
// decoded in sequence from its start.
class ParallelFrameReader final : public ByteSource {
 public:
  // Reads `payload` from its current position to its end. The payload must
  // outlive the reader: its owner keeps it, to check it once decoding ends.
  // `decoders` threads, at most max_decoders; 0 for default_decoders().
  [[nodiscard]] static Result<std::unique_ptr<ParallelFrameReader>> create(ByteSource& payload, int decoders);
  // One decoder per processor, within max_decoders.
  [[nodiscard]] static int default_decoders();

  static constexpr int max_decoders = 8;
  // The largest window (or frame, when smaller) a decoder takes on: the
  // largest frame the packer writes, whose window spans it.
  static constexpr std::uint64_t max_window_size = payload_max_frame_size;

  ParallelFrameReader(const ParallelFrameReader&) = delete;
  ParallelFrameReader& operator=(const ParallelFrameReader&) = delete;
  // Stops every decoder at its next chunk and waits for them.
  ~ParallelFrameReader() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

  // As DecodeAheadReader::finish_frame: checks the frame that holds the read
  // position to its end; nothing after it is looked at.
  [[nodiscard]] Status finish_frame();

 private:
  // The decoders, their rings and the units they hand over.
  struct Pool;

  explicit ParallelFrameReader(std::unique_ptr<Pool> pool);

  std::unique_ptr<Pool> pool_;
};

}  // namespace pelorun
