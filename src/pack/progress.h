#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pack/console.h"

namespace pelorun {

// One line of the extraction progress: a bar, the share done, bytes done of
// the total, the rate and the time left, e.g.
// "[############------------]  50%  12.0 MiB of 24.0 MiB  6.0 MiB/s  0:02 left".
// A total of 0 or below `done` counts as done.
[[nodiscard]] std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds);

// Redraws the progress line on standard error in place, a few times a second.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressBar(Console& console, std::uint64_t total);

  void advance(std::uint64_t bytes);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw();

  Console& console_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  std::size_t last_width_ = 0;
};

}  // namespace pelorun
