#pragma once

#include <cstddef>

namespace pelorun {

// The packer cuts the archive into independent zstd frames of about this many
// bytes, so that frames can be decoded on several threads at once. Each frame
// starts without the history of the one before, which costs ratio; measured
// against one frame at level 9 on a large-file archive and a
// many-small-files one (see bench/README.md):
//   cut every 16 MiB:                      +0.6% and +3.5%
//   cut every 8/12/16 MiB, cuts chosen:    +1.1%/+0.7%/+0.6% and +0.8%/+0.2%/+0.2%
// Most of a cut's cost is a file stored twice (a changelog in two packages'
// doc folders) whose two copies the cut parts, so each cut is chosen near
// the nominal size where it parts the fewest repeated blocks (frame_cuts.h).
// Decoders stream a frame rather than hold it whole, so the size sets how far
// ahead they decode to stay busy (half a frame each), not a buffer per frame.
inline constexpr std::size_t payload_frame_size = std::size_t{16} << 20;
// How far a cut may move from the nominal size either way.
inline constexpr std::size_t payload_frame_slack = std::size_t{4} << 20;
inline constexpr std::size_t payload_max_frame_size = payload_frame_size + payload_frame_slack;
// How far before and after a cut repeats are looked for: the window of the
// default level, beyond which the compressor would not find them anyway.
inline constexpr std::size_t payload_cut_reach = std::size_t{4} << 20;

// The largest window a frame of the packer's has (log 2): 8 MiB, what level
// 19 picks; the levels above would pick the whole frame. Each decoder keeps
// one window, so this bounds the decoders' memory; the few levels it caps
// lose a fraction of a percent.
inline constexpr int payload_max_window_log = 23;

}  // namespace pelorun
