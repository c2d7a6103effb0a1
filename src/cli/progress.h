#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/console.h"

namespace pelorun {

struct EntryCount {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// One line of progress: a bar, the share done, bytes done of the total, the
// entries done where they are counted, the rate and the time left, e.g.
// "[############------------]  50%  12.0 MiB of 24.0 MiB  6.0 MiB/s  0:02 left"
// or with entries "...  12.0 MiB of 24.0 MiB  3 of 7 entries  6.0 MiB/s ...".
// A total of 0 or below `done` counts as done.
[[nodiscard]] std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds,
                                          std::optional<EntryCount> entries = std::nullopt);

// Redraws the progress line on standard error in place, a few times a second.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // With `total_entries`, the line counts entries too.
  ProgressBar(Console& console, std::uint64_t total, std::optional<std::uint64_t> total_entries = std::nullopt);

  void advance(std::uint64_t bytes);
  void entry_done();
  // Blanks the line, so that a line of other output can take its place; the
  // next redraw puts the bar back below it.
  void clear();
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw();
  void draw_if_due();

  Console& console_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::optional<EntryCount> entries_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  std::size_t last_width_ = 0;
};

}  // namespace pelorun
