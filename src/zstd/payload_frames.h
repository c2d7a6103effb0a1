#pragma once

#include <cstddef>

namespace pelorun {

// The packer cuts the archive into independent zstd frames of this many
// bytes (the last one shorter), so that frames can be decoded on several
// threads at once. Measured on a large-file and a many-small-files archive
// at level 3: 2 MiB frames cost 1.8% and 2.9% in size against one frame,
// 4 MiB frames 0.7% and 1.5%, 8 MiB frames 0.3% and 0.2%; 4 MiB keeps the
// cost under 2% at half the decoding memory of 8 MiB.
inline constexpr std::size_t payload_frame_size = std::size_t{4} << 20;

}  // namespace pelorun
