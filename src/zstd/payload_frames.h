#pragma once

#include <cstddef>

namespace pelorun {

// The packer cuts the archive into independent zstd frames of this many
// bytes (the last one shorter), so that frames can be decoded on several
// threads at once. Each frame starts without the history of the one before,
// which costs ratio; measured against one frame, on a large-file archive and
// a many-small-files one:
//   level 3: 2 MiB frames +1.8% and +2.9%, 4 MiB +0.7% and +1.5%, 8 MiB +0.3% and +0.2%
//   level 9: 4 MiB frames +2.5% and +7.1%, 8 MiB +1.1% and +3.2%, 16 MiB +0.5% and +0.6%
// 16 MiB keeps the default level within 1%. Decoders stream a frame rather
// than hold it whole, so the size sets how far ahead they must decode to
// stay busy (half a frame each), not a buffer per frame.
inline constexpr std::size_t payload_frame_size = std::size_t{16} << 20;

}  // namespace pelorun
