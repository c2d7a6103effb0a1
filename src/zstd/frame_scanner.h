#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/error.h"
#include "base/file.h"
#include "zstd/scanned_digest.h"

namespace pelorun {

// Finds the payload's zstd frames from their frame and block headers, without
// decoding them, so that frames can be decoded apart from one another. It
// reads the payload front to back (so a checked payload's digest sees every
// byte once, in order), in large reads whatever the size of the blocks, and
// keeps none of it: a frame is handed over as its place in the payload, to be
// read again there by whoever decodes it, with a digest of the bytes the scan
// saw, so that the second read can be held to them.
//
// Only frames of a bounded decoding memory are handed over: a zstd frame
// that records its content size, at most `max_content_size`, without a
// dictionary, whose window (or content, when smaller) is at most
// `max_window_size`. Skippable frames are passed over. Anything else (another
// frame, a legacy frame, a header it cannot read, the payload ending inside a
// frame, a read error) ends the scan at that frame's first byte, from which
// the payload is to be decoded in sequence, meeting it exactly as if no scan
// had been made.
class FrameScanner {
 public:
  struct Frame {
    std::uint64_t offset = 0;  // of its first byte, in the payload
    std::uint64_t size = 0;    // its compressed bytes
    // Those bytes as the scan read them; nothing for a frame not found by a
    // scan, whose bytes are not checked.
    std::optional<ScannedDigest> digest;
  };
  // The payload ended cleanly after a complete frame.
  struct End {};
  // The scan stops at the frame starting at `offset`. The payload goes on in
  // sequence from there: its bytes up to `scanned`, which the scanner read
  // (`digest` says what it saw of them), then `read_error` if reading
  // them failed, or else the rest of the stream.
  struct Stop {
    std::uint64_t offset = 0;
    std::uint64_t scanned = 0;
    std::optional<ScannedDigest> digest;  // nothing where no scan was made
    std::optional<Error> read_error;
  };
  using Next = std::variant<Frame, End, Stop>;

  // How many bytes it asks the payload for at once.
  static constexpr std::size_t read_size = std::size_t{64} << 10;

  // `payload` must read at offsets (give a position()).
  FrameScanner(ByteSource& payload, std::uint64_t max_content_size, std::uint64_t max_window_size);
  FrameScanner(FrameScanner&&) noexcept;
  FrameScanner& operator=(FrameScanner&&) noexcept;
  ~FrameScanner();

  // After End or Stop, it must not be called again.
  [[nodiscard]] Next next();

 private:
  enum class Read { complete, ended, failed };
  // The bytes read and not yet scanned, and the digest of the frame's bytes.
  struct Buffer;

  // Makes `count` bytes (at most read_size) ready to look at, from the
  // payload when the buffer holds fewer.
  [[nodiscard]] Read ensure(std::size_t count);
  // Passes over `count` bytes, reading them from the payload as needed.
  [[nodiscard]] Read skip(std::uint64_t count);
  [[nodiscard]] Stop stop(std::uint64_t frame_offset);

  ByteSource* payload_;
  std::uint64_t max_content_size_;
  std::uint64_t max_window_size_;
  std::unique_ptr<Buffer> buffer_;
  std::optional<Error> read_error_;
  bool after_frame_ = false;  // a frame has ended, so the payload may end here
};

}  // namespace pelorun
