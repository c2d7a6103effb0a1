/*
 * Turns two byte counts into a whole percentage for the bar, so 2 of 3 gives 66, not 67.
 */
#include "launcher/ui/progress_position.h"

#include <algorithm>

namespace pelorun {

std::optional<std::uint32_t> progress_position(std::uint64_t done, std::uint64_t total) {
  if (total == 0) {
    return std::nullopt;
  }
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint32_t>(std::clamp(percent, 0.0, 4294967295.0));
}

}  // namespace pelorun
