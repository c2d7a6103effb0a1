#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.h"
#include "package/package.h"

namespace pelorun {

// Finds the payload's zstd frames from their frame and block headers, without
// decoding them, and hands each over whole, so that frames can be decoded
// apart from one another. Only frames it can decode in one call into a
// buffer of `max_content_size` bytes are handed over: a zstd frame that
// records its content size, at most that, without a dictionary, with a
// window the streaming decoder accepts, and with at most the compressed size
// such content can take. Skippable frames are passed over. Anything else
// (another frame, a legacy frame, a header it cannot read, the payload
// ending inside a frame, a read error) ends the scan: what it had read of
// that frame is given back, to be decoded in sequence with the rest of the
// payload, where the decoder will meet it exactly as if no scan had been made.
class FrameScanner {
 public:
  struct Frame {
    std::size_t content_size = 0;  // the frame's bytes are in the caller's buffer
  };
  // The payload ended cleanly after a complete frame.
  struct End {};
  // The scan stops here; the payload goes on in sequence from `held`.
  struct Stop {
    std::vector<std::byte> held;        // the bytes read of the frame not handed over
    std::optional<Error> read_error;    // the payload failed after them
  };
  using Next = std::variant<Frame, End, Stop>;

  FrameScanner(PayloadStream& payload, std::size_t max_content_size);

  // The next frame, into `frame` (resized to the frame's compressed bytes).
  // After End or Stop, it must not be called again.
  [[nodiscard]] Next next(std::vector<std::byte>& frame);

 private:
  enum class Read { complete, ended, failed };
  // Appends `count` bytes from the payload to `buffer`.
  [[nodiscard]] Read append(std::vector<std::byte>& buffer, std::size_t count);
  // Reads past a skippable frame whose magic is in `frame`; nothing when it was whole.
  [[nodiscard]] std::optional<Stop> skip_skippable_frame(std::vector<std::byte>& frame);
  [[nodiscard]] Stop stop(std::vector<std::byte>& frame);

  PayloadStream* payload_;
  std::size_t max_content_size_;
  std::size_t max_compressed_size_;
  std::optional<Error> read_error_;
  bool after_frame_ = false;  // a frame has ended, so the payload may end here
};

}  // namespace pelorun
