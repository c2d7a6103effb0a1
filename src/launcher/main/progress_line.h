#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelorun {

// How long unpacking runs before the console launcher shows its progress: a
// quick start prints nothing at all.
inline constexpr std::chrono::milliseconds progress_line_delay{500};

// "Unpacking... 42% (13.0 of 31.2 MiB)" for `done` of `total` bytes; the
// percentage never goes past 100, even when the payload holds more than the
// metadata declared.
[[nodiscard]] std::string progress_line_text(std::uint64_t done, std::uint64_t total);

// The console launcher's one line of progress on its standard error stream,
// rewritten in place (a carriage return, the text, blanks over what a longer
// text left) and erased before the application starts. Shown only on a
// console: a pipe or a file never gets it.
class ProgressLine {
 public:
  ProgressLine(bool on_console, std::uint64_t total) : on_console_(on_console), total_(total) {}

  // What to write `elapsed` after unpacking began, with `done` bytes
  // unpacked: nothing off a console, before the delay, or when the text has
  // not changed.
  [[nodiscard]] std::string update(std::chrono::milliseconds elapsed, std::uint64_t done);

  // What blanks out the line shown and returns to its start; nothing when no
  // line was shown. The line counts as gone afterwards.
  [[nodiscard]] std::string erase();

 private:
  bool on_console_;
  std::uint64_t total_;
  std::string shown_;
};

}  // namespace pelorun
