/*
 * Serves reads from one BlockDecoder that owns the payload: bytes it still holds go out first,
 * then decoding steps run until one yields output, and an error from either ends the read.
 */
#include "zstd/decompressing_reader.h"

namespace pelorun {

DecompressingReader::DecompressingReader(BlockDecoder decoder) : decoder_(std::move(decoder)) {}

DecompressingReader::DecompressingReader(DecompressingReader&&) noexcept = default;
DecompressingReader& DecompressingReader::operator=(DecompressingReader&&) noexcept = default;
DecompressingReader::~DecompressingReader() = default;

Result<DecompressingReader> DecompressingReader::create(std::unique_ptr<ByteSource> payload) {
  PELORUN_TRY_ASSIGN(BlockDecoder decoder,
                     BlockDecoder::create(std::move(payload), FrameChecksums::checked_by_library));
  return DecompressingReader(std::move(decoder));
}

Result<std::size_t> DecompressingReader::read(std::span<std::byte> out) {
  if (!decoder_.input_ended()) {
    // Output that the library holds back from the last call comes first.
    PELORUN_TRY_ASSIGN(const std::size_t held, decoder_.flush(out));
    // Returned without topping up `out`, so a read may come back short while more data follows.
    if (held > 0) {
      return held;
    }
  }
  for (;;) {
    PELORUN_TRY_ASSIGN(const BlockDecoder::Step step, decoder_.decode(out));
    // A step can yield no bytes before the payload ends, as when an empty frame closes; returning
    // its 0 would tell the caller the data is over.
    if (step.size > 0 || step.outcome == DecodeOutcome::payload_end) {
      return step.size;
    }
  }
}

}  // namespace pelorun
