#pragma once

#include <cstdint>

namespace pelorun {

// What a reader meets right after a piece of decoded output's bytes. One
// decoding step says it, and the decoding threads hand it over with each
// chunk, so that every reader takes its decisions from the same value.
enum class DecodeOutcome : std::uint8_t {
  frame_goes_on,      // more of the same frame follows
  frame_end,          // the frame ended: its checksum matched, or it has none
  checksum_mismatch,  // the frame ended and its checksum is wrong; met only past its last byte
  payload_end,        // the payload ended cleanly after a frame; no bytes come with it
  failure,            // decoding failed here; the error travels beside it
};

// The frame has no more bytes to give.
[[nodiscard]] constexpr bool ends_frame(DecodeOutcome outcome) {
  return outcome == DecodeOutcome::frame_end || outcome == DecodeOutcome::checksum_mismatch;
}

}  // namespace pelorun
