#pragma once

#include <cstddef>
#include <span>

namespace pelorun {

// Where the packer ends a frame. `gathered` is the archive from the frame's
// start (a multiple of 512 bytes into the archive), more than
// payload_max_frame_size bytes of it, and up to payload_cut_reach more for
// looking ahead. The cut is a multiple of 512 within payload_frame_slack of
// payload_frame_size: of those, the one that parts the fewest 512-byte
// blocks from an identical block before it within payload_cut_reach (tar
// stores each file from a block's start, so a file stored twice repeats
// block for block), and of equals, the nearest the nominal size. It depends
// on the bytes alone, so the output stays the same however it is written.
[[nodiscard]] std::size_t choose_frame_end(std::span<const std::byte> gathered);

}  // namespace pelorun
