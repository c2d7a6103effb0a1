#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

// The payload decompressed on a thread of its own, a few blocks ahead of the
// reader, so that decoding and unpacking overlap. Memory stays fixed: at most
// `queue_depth` decoded blocks wait at any time.
//
// What the reader sees is what the on-demand DecompressingReader gives:
// every byte before a fault arrives, and the fault itself arrives only when
// the reader asks for the bytes where it lies. A fault beyond the point where
// the reader stops (past the archive's end) is never reported. To keep that
// true, the BlockDecoder decodes at most one zstd block per call, so a
// failing call never takes good output down with it, and checks frame
// checksums itself rather than through the library, so a mismatch is held
// back until the reader reads past the frame's last byte, or asks for it with
// finish_frame().
class DecodeAheadReader final : public ByteSource {
 public:
  // Decodes what `payload` gives from its current position to its end.
  [[nodiscard]] static Result<std::unique_ptr<DecodeAheadReader>> create(std::unique_ptr<ByteSource> payload);

  DecodeAheadReader(const DecodeAheadReader&) = delete;
  DecodeAheadReader& operator=(const DecodeAheadReader&) = delete;
  // Stops the decoding thread and waits for it.
  ~DecodeAheadReader() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;

  // Skips the rest of the frame that holds the read position and fails if
  // that frame is damaged or its checksum does not match. What comes after
  // the frame is not looked at. For the end of an archive: the frame's
  // checksum then still vouches for every byte that was read.
  [[nodiscard]] Status finish_frame();

  static constexpr std::size_t queue_depth = 8;

 private:
  // The decoding thread, the chunks it hands over and the reader's current one.
  struct Queue;

  DecodeAheadReader();
  // Reader side: the next chunk, once the current one is used up.
  void next_chunk();

  std::unique_ptr<Queue> queue_;
};

}  // namespace pelorun
