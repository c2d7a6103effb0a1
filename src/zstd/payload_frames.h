#pragma once

#include <cstddef>

namespace pelorun {

// The packer cuts the archive into independent zstd frames of about this many
// bytes, so that frames can be decoded on several threads at once. Each frame
// starts without the history of the one before, which costs ratio. Most of a
// cut's cost is a file stored twice (a changelog in two packages' doc
// folders) whose copies the cut parts, so each cut is chosen near the
// nominal size where it parts the fewest repeated blocks (frame_cuts.h).
// Measured at level 9 against one frame, on a large-file archive and a
// many-small-files one (bench/README.md):
//   cut every 4 / 8 / 16 MiB:            +2.6/+7.0%  +1.3/+4.2%  +0.6/+3.5%
//   cuts chosen near 4 / 8 / 12 / 16 MiB: +2.6/+4.0%  +1.1/+0.8%  +0.7/+0.2%  +0.6/+0.2%
// 8 MiB keeps within about 1%, and a decoder's ring (ParallelFrameReader),
// which holds the largest window, holds most of a frame decoded ahead.
inline constexpr std::size_t payload_frame_size = std::size_t{8} << 20;
// How far a cut may move from the nominal size either way.
inline constexpr std::size_t payload_frame_slack = std::size_t{2} << 20;
inline constexpr std::size_t payload_max_frame_size = payload_frame_size + payload_frame_slack;
// How far before and after a cut repeats are looked for: the window of the
// default level, beyond which the compressor would not find them anyway.
inline constexpr std::size_t payload_cut_reach = std::size_t{4} << 20;

// The window the packer asks for (log 2): at least its largest frame, so
// that every frame's window spans the whole frame. The library then writes
// each frame as one segment, whose window is its content size, and its
// matches may reach back to the frame's start at any level. A decoder
// holds such a frame in its ring, where a frame whose window is smaller
// than its content needs the streaming decoder's window buffer besides
// (docs/ARCHITECTURE.md, "Frames decoded in parallel").
inline constexpr int payload_window_log = 24;
static_assert((std::size_t{1} << payload_window_log) >= payload_max_frame_size);

}  // namespace pelorun
