#pragma once

#include <cstdint>
#include <optional>

namespace pelorun {

// The progress bar position for `done` of `total` bytes: done / total * 100
// in double precision, clamped to [0, 2^32 - 1] and truncated. Nothing when
// `total` is 0 (the bar is then left alone). Above 100 the bar shows full.
[[nodiscard]] std::optional<std::uint32_t> progress_position(std::uint64_t done, std::uint64_t total);

}  // namespace pelorun
